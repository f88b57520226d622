// ConcurrentHashedIndex: makes a cache thread-safe. Its entries live in a hash table whose
// readers take no lock, under userspace RCU, so a hit writes nothing that a hit on another
// key touches. Needs liburcu (target registry::concurrent). Always reclaims: see
// ConcurrentTable.
//
// The key needs operator== and a hash, as for HashedIndex. Some of the user's code runs
// where it must not wait for the cache:
// - inside an RCU read section: the key's operator== (on every get). It must not throw, and
//   must not use a thread-safe cache, call waitForDroppedEntries() or anything else that
//   waits for a grace period;
// - with the key's stripe locked: its copy constructor (on a miss, when the key is
//   reserved), which must not use this cache;
// - after a grace period, with no lock of the cache held: the key's destructor, on a thread
//   that releases another resource of the cache, on the thread that destroys the cache, or
//   on liburcu's call_rcu thread. It must not call waitForDroppedEntries() (which may wait
//   for that very thread), nor wait for anything that a get of another thread holds.
// The hash, the factory and the resource's destructor run on the calling or the releasing
// thread with no lock of the cache held, and may use any cache, this one included. So does a
// visitor (with AllowVisits), outside any read section; it must not wait for a thread that may
// be letting go of the resource it visits, since that release waits for the visitor.
// Destroying the cache waits for a grace period, so that it frees its entries itself: not
// inside a read section, then. The grace periods that dropped entries wait for are run by one
// thread of the library's own, which sleeps while no entry waits (see GracePeriods).
//
// A hit's read section is two calls into liburcu-bp. A program whose licence allows liburcu's
// inline functions (LGPL-compatible code) may define _LGPL_SOURCE before including this
// header to have them inlined; the library itself never defines it.
#ifndef REGISTRY_CONCURRENTHASHEDINDEX_HPP
#define REGISTRY_CONCURRENTHASHEDINDEX_HPP

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "registry/KeyHash.hpp"
#include "registry/ReclaimExpired.hpp"
#include "registry/detail/AsyncBatches.hpp"
#include "registry/detail/AsyncGets.hpp"
#include "registry/detail/BatchGets.hpp"
#include "registry/detail/ConcurrentTable.hpp"
#include "registry/detail/KeyRequirements.hpp"
#include "registry/detail/MutexLocking.hpp"
#include "registry/detail/RejectedStore.hpp"
#include "registry/detail/ThreadSafeStore.hpp"

namespace registry {

template <class Hash = KeyHash>
struct BasicConcurrentHashedIndex {
    // `Keeping`: what its releases tell, and whether they may retain (see TableKeeper).
    template <class Key, class Resource, class Lifetime, class Handles, class Visits, class Keeping>
    struct StoreFor {
        // An entry of a lock-free table cannot be rewritten under its readers, so a dead
        // resource's entry always leaves.
        static constexpr bool reclaims = std::is_same<Lifetime, ReclaimExpired>::value;
        static_assert(reclaims,
                      "registry::ConcurrentHashedIndex always reclaims: leave the Lifetime out, or name "
                      "registry::ReclaimExpired");
        static constexpr bool hashed = std::is_invocable_r<std::size_t, const Hash&, const Key&>::value;
        static_assert(
            hashed,
            "registry::ConcurrentHashedIndex cannot hash this key: give it a hash_value(const Key&) "
            "found by argument-dependent lookup, or specialise std::hash<Key>, or name a Hash in "
            "registry::BasicConcurrentHashedIndex<Hash>");
        static constexpr bool comparable = detail::keyMeets<detail::HasEqual, Key>();
        static_assert(comparable,
                      "registry::ConcurrentHashedIndex compares keys with operator==, and this key has none: "
                      "declare bool operator==(const Key&, const Key&)");

        using type = std::conditional_t<
            reclaims && hashed && comparable,
            detail::ThreadSafeStore<
                Key, detail::ConcurrentTable<Key, Resource, Hash, Handles, Visits::allowed, Keeping>>,
            detail::RejectedStore<Key, Resource, Handles>>;
    };

    using DefaultLifetime = ReclaimExpired;
    // How a cache guards the state it keeps beside its index, such as a retention set.
    using Locking = detail::MutexLocking;
    // The hash by which the state a cache keeps beside its index (a retention set) finds keys.
    using KeyHasher = Hash;
};

using ConcurrentHashedIndex = BasicConcurrentHashedIndex<>;

// Waits until every entry that the thread-safe caches have dropped so far is freed. Entries
// wait in batches for a grace period, and are freed by a later release of the same stripe of
// keys, by the cache's end or on liburcu's call_rcu thread; call this where the heap must be
// seen settled (at the end of a test, before measuring): it hands every batch still waiting
// to the call_rcu thread, and waits for that. Blocks for a grace period or more; may be
// called from any thread, concurrently with any use of any cache, but for the two places
// where it would wait for itself, which stop the program with a message: an RCU read section
// (a key's operator==), and a key's destructor. Throws std::bad_alloc, having waited for
// nothing, if it cannot list the caches.
inline void waitForDroppedEntries() {
    const char* const misuse = detail::freeingDroppedEntries
                                   ? "a key's destructor, on the thread that frees entries"
                               : rcu_read_ongoing() ? "inside an RCU read section (a key's operator==)"
                                                    : nullptr;
    if (misuse != nullptr) {
        // Nothing is left to do if even this fails: the program stops either way.
        static_cast<void>(std::fprintf(
            stderr, "registry::waitForDroppedEntries called from %s: it would wait for itself\n", misuse));
        std::abort();
    }
    detail::TableRegistry::handOverAll();
    rcu_barrier();
}

}  // namespace registry

#endif  // REGISTRY_CONCURRENTHASHEDINDEX_HPP
