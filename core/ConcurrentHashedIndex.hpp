// ConcurrentHashedIndex: makes a cache thread-safe. Its entries live in userspace RCU's
// lock-free hash table, so a hit takes no lock and writes nothing that a hit on another key
// touches. Needs liburcu (target registry::concurrent). Always reclaims: see ConcurrentStore.
#ifndef CORE_CONCURRENTHASHEDINDEX_HPP
#define CORE_CONCURRENTHASHEDINDEX_HPP

#include <type_traits>

#include "core/ConcurrentStore.hpp"
#include "core/KeyHash.hpp"
#include "core/ReclaimExpired.hpp"

template <class Hash = KeyHash>
struct BasicConcurrentHashedIndex {
    template <class Key, class Resource, class Lifetime>
    struct StoreFor {
        // An entry of a lock-free table cannot be rewritten under its readers, so a dead
        // resource's entry always leaves.
        static_assert(std::is_same<Lifetime, ReclaimExpired>::value,
                      "a thread-safe cache always reclaims: its lifetime is ReclaimExpired");
        using type = ConcurrentStore<Key, Resource, Hash>;
    };

    template <class Key, class Resource, class Lifetime>
    using Store = typename StoreFor<Key, Resource, Lifetime>::type;

    using DefaultLifetime = ReclaimExpired;
};

using ConcurrentHashedIndex = BasicConcurrentHashedIndex<>;

// Waits until every entry that the thread-safe caches have dropped so far is freed. Entries
// are freed after a grace period, on liburcu's call_rcu thread; call this where the heap
// must be seen settled (at the end of a test, before measuring). Not from inside a
// resource's destructor or a factory.
inline void waitForDroppedEntries() {
    rcu_barrier();
}

#endif  // CORE_CONCURRENTHASHEDINDEX_HPP
