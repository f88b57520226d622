// OrderedIndex: keeps a cache's entries ordered by the key's operator<: in a std::map, or in
// an intrusive red-black tree of Boost.Intrusive with ReclaimExpired.
// The default index; it needs nothing beyond the standard library and Boost. For one thread
// at a time; ConcurrentHashedIndex is the thread-safe one.
#ifndef REGISTRY_ORDEREDINDEX_HPP
#define REGISTRY_ORDEREDINDEX_HPP

#include <type_traits>

#include "registry/KeepExpired.hpp"
#include "registry/detail/KeyRequirements.hpp"
#include "registry/detail/NoLocking.hpp"
#include "registry/detail/OrderedKeys.hpp"
#include "registry/detail/RejectedStore.hpp"

namespace registry {

struct OrderedIndex {
    // A single-threaded store visits through a handle, whatever Visits says. `Keeping`: what
    // its releases tell, and whether they may retain, where the Lifetime's entries see them.
    template <class Key, class Resource, class Lifetime, class Handles, class /*Visits*/, class Keeping>
    struct StoreFor {
        static constexpr bool ordered = detail::keyMeets<detail::HasLess, Key>();
        static_assert(ordered,
                      "registry::OrderedIndex orders keys with operator<, and this key has none: declare "
                      "bool operator<(const Key&, const Key&), or choose registry::HashedIndex");

        using type = std::conditional_t<
            ordered,
            typename Lifetime::template Store<Key, Resource, detail::OrderedKeys<Key>, Handles, Keeping>,
            detail::RejectedStore<Key, Resource, Handles>>;
    };

    using DefaultLifetime = KeepExpired;
    // How a cache guards the state it keeps beside its index, such as a retention set.
    using Locking = detail::NoLocking;
};

}  // namespace registry

#endif  // REGISTRY_ORDEREDINDEX_HPP
