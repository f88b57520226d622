// KeepExpired: a cache's entry outlives its resource, expired, until the key is asked for
// again or the cache goes. The default lifetime: a dead resource costs its entry, nothing more.
#ifndef CORE_KEEPEXPIRED_HPP
#define CORE_KEEPEXPIRED_HPP

#include "core/ExpiringStore.hpp"

struct KeepExpired {
    template <class Key, class Resource, class Map>
    using Store = ExpiringStore<Key, Resource, Map>;
};

#endif  // CORE_KEEPEXPIRED_HPP
