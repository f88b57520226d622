// ReclaimExpired: a cache's entry leaves when its resource dies, so the cache holds exactly
// the live resources, whatever stream of keys it meets, and counts them in constant time.
#ifndef CORE_RECLAIMEXPIRED_HPP
#define CORE_RECLAIMEXPIRED_HPP

#include "core/ReclaimingStore.hpp"

struct ReclaimExpired {
    template <class Key, class Resource, class Map>
    using Store = ReclaimingStore<Key, Resource, Map>;
};

#endif  // CORE_RECLAIMEXPIRED_HPP
