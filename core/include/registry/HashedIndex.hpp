// HashedIndex: keeps a cache's entries in a hash table instead of a std::map: the hashed
// index of Boost.MultiIndex, or with ReclaimExpired an intrusive one of Boost.Intrusive whose
// entries are their handles' control blocks. For one thread at a time; ConcurrentHashedIndex and
// StripedHashedIndex are the thread-safe ones.
//
// The key needs operator== and a hash: KeyHash covers boost::tuple keys, any key that
// boost::hash knows and any key with an enabled std::hash; BasicHashedIndex<Hash> names
// another.
#ifndef REGISTRY_HASHEDINDEX_HPP
#define REGISTRY_HASHEDINDEX_HPP

#include <cstddef>
#include <type_traits>

#include "registry/KeepExpired.hpp"
#include "registry/KeyHash.hpp"
#include "registry/detail/HashedKeys.hpp"
#include "registry/detail/KeyRequirements.hpp"
#include "registry/detail/NoLocking.hpp"
#include "registry/detail/RejectedStore.hpp"

namespace registry {

template <class Hash = KeyHash>
struct BasicHashedIndex {
    // A single-threaded store visits through a handle, whatever Visits says. `Keeping`: what
    // its releases tell, and whether they may retain, where the Lifetime's entries see them.
    template <class Key, class Resource, class Lifetime, class Handles, class /*Visits*/, class Keeping>
    struct StoreFor {
        static constexpr bool hashed = std::is_invocable_r<std::size_t, const Hash&, const Key&>::value;
        static_assert(hashed,
                      "registry::HashedIndex cannot hash this key: give it a hash_value(const Key&) found by "
                      "argument-dependent lookup, or specialise std::hash<Key>, or name a Hash in "
                      "registry::BasicHashedIndex<Hash>");
        static constexpr bool comparable = detail::keyMeets<detail::HasEqual, Key>();
        static_assert(comparable,
                      "registry::HashedIndex compares keys with operator==, and this key has none: declare "
                      "bool operator==(const Key&, const Key&)");

        using type = std::conditional_t<
            hashed && comparable,
            typename Lifetime::template Store<Key, Resource, detail::HashedKeys<Key, Hash>, Handles, Keeping>,
            detail::RejectedStore<Key, Resource, Handles>>;
    };

    using DefaultLifetime = KeepExpired;
    // How a cache guards the state it keeps beside its index, such as a retention set.
    using Locking = detail::NoLocking;
    // The hash by which the state a cache keeps beside its index (a retention set) finds keys.
    using KeyHasher = Hash;
};

using HashedIndex = BasicHashedIndex<>;

}  // namespace registry

#endif  // REGISTRY_HASHEDINDEX_HPP
