// ReclaimExpired: a cache's entry leaves when its resource dies, so the cache holds exactly
// the live resources, whatever stream of keys it meets, and counts them in constant time.
#ifndef REGISTRY_RECLAIMEXPIRED_HPP
#define REGISTRY_RECLAIMEXPIRED_HPP

#include "registry/detail/ReclaimingStore.hpp"

namespace registry {

struct ReclaimExpired {
    // `Keeping`: what its releases tell, and whether they may retain (see TableKeeper).
    template <class Key, class Resource, class Keys, class Handles, class Keeping>
    using Store = detail::ReclaimingStore<Key, Resource, Keys, Handles, Keeping>;
    // An entry sees its resource's release, and may keep what is retained.
    static constexpr bool entriesSeeReleases = true;
};

}  // namespace registry

#endif  // REGISTRY_RECLAIMEXPIRED_HPP
