// StripedHashedIndex: makes a cache thread-safe with the standard library alone, for the
// platforms without userspace RCU (32-bit Windows among them). Its entries live in a fixed
// set of hash tables, each under a mutex of its own, so a hit locks its key's table and
// no other. Not lock-free: where liburcu is at hand, ConcurrentHashedIndex's hits take no
// lock. Part of registry::core. Always reclaims: see StripedTable.
//
// The key needs operator== and a hash, as for HashedIndex. Some of the user's code runs
// with the key's table locked, where it must not use this cache: the key's operator== (on
// every get) and its copy constructor (on a miss, when the key is reserved). The hash, the
// key's destructor, the factory and the resource's destructor run on the calling or the
// releasing thread with no lock of the cache held, and may use any cache, this one included.
// So does a visitor (with AllowVisits), which must not wait for a thread that may be letting
// go of the resource it visits: that release waits for the visitor.
#ifndef REGISTRY_STRIPEDHASHEDINDEX_HPP
#define REGISTRY_STRIPEDHASHEDINDEX_HPP

#include <cstddef>
#include <type_traits>

#include "registry/KeyHash.hpp"
#include "registry/ReclaimExpired.hpp"
#include "registry/detail/AsyncBatches.hpp"
#include "registry/detail/AsyncGets.hpp"
#include "registry/detail/BatchGets.hpp"
#include "registry/detail/KeyRequirements.hpp"
#include "registry/detail/MutexLocking.hpp"
#include "registry/detail/RejectedStore.hpp"
#include "registry/detail/StripedTable.hpp"
#include "registry/detail/ThreadSafeStore.hpp"

namespace registry {

template <class Hash = KeyHash>
struct BasicStripedHashedIndex {
    // `Keeping`: what its releases tell, and whether they may retain (see TableKeeper).
    template <class Key, class Resource, class Lifetime, class Handles, class Visits, class Keeping>
    struct StoreFor {
        // A dead resource's entry always leaves, as with ConcurrentHashedIndex, so that either
        // thread-safe index may stand in for the other.
        static constexpr bool reclaims = std::is_same<Lifetime, ReclaimExpired>::value;
        static_assert(reclaims,
                      "registry::StripedHashedIndex always reclaims: leave the Lifetime out, or name "
                      "registry::ReclaimExpired");
        static constexpr bool hashed = std::is_invocable_r<std::size_t, const Hash&, const Key&>::value;
        static_assert(hashed,
                      "registry::StripedHashedIndex cannot hash this key: give it a hash_value(const Key&) "
                      "found by argument-dependent lookup, or specialise std::hash<Key>, or name a Hash in "
                      "registry::BasicStripedHashedIndex<Hash>");
        static constexpr bool comparable = detail::keyMeets<detail::HasEqual, Key>();
        static_assert(comparable,
                      "registry::StripedHashedIndex compares keys with operator==, and this key has none: "
                      "declare bool operator==(const Key&, const Key&)");

        using type =
            std::conditional_t<reclaims && hashed && comparable,
                               detail::ThreadSafeStore<Key, detail::StripedTable<Key, Resource, Hash, Handles,
                                                                                 Visits::allowed, Keeping>>,
                               detail::RejectedStore<Key, Resource, Handles>>;
    };

    using DefaultLifetime = ReclaimExpired;
    // How a cache guards the state it keeps beside its index, such as a retention set.
    using Locking = detail::MutexLocking;
    // The hash by which the state a cache keeps beside its index (a retention set) finds keys.
    using KeyHasher = Hash;
};

using StripedHashedIndex = BasicStripedHashedIndex<>;

}  // namespace registry

#endif  // REGISTRY_STRIPEDHASHEDINDEX_HPP
