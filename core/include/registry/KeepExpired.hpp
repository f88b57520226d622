// KeepExpired: a cache's entry outlives its resource, expired, until the key is asked for
// again or the cache goes. The default lifetime: a dead resource costs its entry, nothing more.
#ifndef REGISTRY_KEEPEXPIRED_HPP
#define REGISTRY_KEEPEXPIRED_HPP

#include "registry/detail/ExpiringStore.hpp"

namespace registry {

struct KeepExpired {
    // A release never reaches the store, so it is told nothing: Keeping is ignored.
    template <class Key, class Resource, class Keys, class Handles, class /*Keeping*/>
    using Store = detail::ExpiringStore<Key, Resource, Keys, Handles>;
    // An entry does not see its resource's release: the keeper's Holders do.
    static constexpr bool entriesSeeReleases = false;
};

}  // namespace registry

#endif  // REGISTRY_KEEPEXPIRED_HPP
