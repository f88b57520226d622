// ReclaimExpired: a cache's entry leaves when its resource dies, so the cache holds exactly
// the live resources, whatever stream of keys it meets, and counts them in constant time.
#ifndef REGISTRY_RECLAIMEXPIRED_HPP
#define REGISTRY_RECLAIMEXPIRED_HPP

#include "registry/detail/ReclaimingStore.hpp"

namespace registry {

struct ReclaimExpired {
    template <class Key, class Resource, class Keys, class Handles>
    using Store = detail::ReclaimingStore<Key, Resource, Keys, Handles>;
};

}  // namespace registry

#endif  // REGISTRY_RECLAIMEXPIRED_HPP
