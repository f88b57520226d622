// KeepExpired: a cache's entry outlives its resource, expired, until the key is asked for
// again or the cache goes. The default lifetime: a dead resource costs its entry, nothing more.
#ifndef REGISTRY_KEEPEXPIRED_HPP
#define REGISTRY_KEEPEXPIRED_HPP

#include "registry/detail/ExpiringStore.hpp"

namespace registry {

struct KeepExpired {
    template <class Key, class Resource, class Keys, class Handles>
    using Store = detail::ExpiringStore<Key, Resource, Keys, Handles>;
};

}  // namespace registry

#endif  // REGISTRY_KEEPEXPIRED_HPP
