// The cache's option sets under test, each a name for GoogleTest's typed tests and a way to
// say what differs between them, so one test body checks every set, with either family of
// handles. A build without userspace RCU (the Windows one) defines
// REGISTRY_TESTS_WITHOUT_RCU, and its sets are those of the other indexes.
#ifndef TESTS_SUPPORT_CACHEOPTIONS_HPP
#define TESTS_SUPPORT_CACHEOPTIONS_HPP

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <registry/AllowVisits.hpp>
#include <registry/BoostHandles.hpp>
#include <registry/CacheOptions.hpp>
#include <registry/CountStatistics.hpp>
#ifndef REGISTRY_TESTS_WITHOUT_RCU
#include <registry/ConcurrentHashedIndex.hpp>
#endif
#include <registry/HashedIndex.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>

#ifdef REGISTRY_TESTS_WITHOUT_RCU
// Stands in for the index that is not there, so that the sets can name it; no set made of it
// is ever listed.
namespace registry {
struct ConcurrentHashedIndex {};
}  // namespace registry
#endif

// For each set: its options; whether dead entries leave; whether a get for a key that is
// being destroyed on the calling thread is refused (an empty handle) rather than served by
// a new resource; and settle(), which waits until dropped entries are freed.
template <class IndexChosen, class LifetimeChosen, class HandlesChosen>
struct OptionSet {
    struct Options : registry::CacheOptions {
        using Index = IndexChosen;
        using Lifetime = LifetimeChosen;
        using Handles = HandlesChosen;
    };
    using Handles = HandlesChosen;

    template <class Key, class Resource>
    using Cache = registry::RessourceCache<Key, Resource, Options>;

    static constexpr bool lockFree = std::is_same<IndexChosen, registry::ConcurrentHashedIndex>::value;
    static constexpr bool striped = std::is_same<IndexChosen, registry::StripedHashedIndex>::value;
    static constexpr bool threadSafe = lockFree || striped;
    static constexpr bool reclaims =
        threadSafe || std::is_same<LifetimeChosen, registry::ReclaimExpired>::value;
    static constexpr bool refusesBusyKey = threadSafe;
    // The striped index frees an entry as it drops it: nothing to wait for.
    static void settle() {
#ifndef REGISTRY_TESTS_WITHOUT_RCU
        if constexpr (lockFree) registry::waitForDroppedEntries();
#endif
    }
};

// A set with what a cache may do beside its index: retention, statistics, a listener.
template <class Set, class RetentionChosen, class StatisticsChosen = registry::CountStatistics,
          class ListenerChosen = registry::NoListener>
struct Extended : Set {
    struct Options : Set::Options {
        using Retention = RetentionChosen;
        using Statistics = StatisticsChosen;
        using Listener = ListenerChosen;
    };

    template <class Key, class Resource>
    using Cache = registry::RessourceCache<Key, Resource, Options>;
};

// A set whose caches allow visits without a handle, on the thread-safe indexes.
template <class Set>
struct Visiting : Set {
    struct Options : Set::Options {
        using Visits = registry::AllowVisits;
    };

    template <class Key, class Resource>
    using Cache = registry::RessourceCache<Key, Resource, Options>;
};

// The handle a set's caches give out.
template <class Set, class Resource>
using HandleOf = typename Set::Handles::template Shared<Resource>;

template <class Handles>
using Defaults = OptionSet<registry::OrderedIndex, registry::IndexDefaultLifetime, Handles>;
template <class Handles>
using Hashed = OptionSet<registry::HashedIndex, registry::IndexDefaultLifetime, Handles>;
template <class Handles>
using Reclaiming = OptionSet<registry::OrderedIndex, registry::ReclaimExpired, Handles>;
template <class Handles>
using HashedReclaiming = OptionSet<registry::HashedIndex, registry::ReclaimExpired, Handles>;
template <class Handles>
using ThreadSafe = OptionSet<registry::ConcurrentHashedIndex, registry::IndexDefaultLifetime, Handles>;
template <class Handles>
using Striped = OptionSet<registry::StripedHashedIndex, registry::IndexDefaultLifetime, Handles>;

#ifndef REGISTRY_TESTS_WITHOUT_RCU
using EveryOptionSet =
    ::testing::Types<Defaults<registry::BoostHandles>, Hashed<registry::BoostHandles>,
                     Reclaiming<registry::BoostHandles>, HashedReclaiming<registry::BoostHandles>,
                     ThreadSafe<registry::BoostHandles>, Striped<registry::BoostHandles>,
                     Defaults<registry::StdHandles>, Hashed<registry::StdHandles>,
                     Reclaiming<registry::StdHandles>, HashedReclaiming<registry::StdHandles>,
                     ThreadSafe<registry::StdHandles>, Striped<registry::StdHandles>>;
using ReclaimingOptionSets =
    ::testing::Types<Reclaiming<registry::BoostHandles>, HashedReclaiming<registry::BoostHandles>,
                     ThreadSafe<registry::BoostHandles>, Striped<registry::BoostHandles>,
                     Reclaiming<registry::StdHandles>, HashedReclaiming<registry::StdHandles>,
                     ThreadSafe<registry::StdHandles>, Striped<registry::StdHandles>>;
// The thread-safe sets, each index with either family of handles.
using ThreadSafeSets = ::testing::Types<ThreadSafe<registry::BoostHandles>, ThreadSafe<registry::StdHandles>,
                                        Striped<registry::BoostHandles>, Striped<registry::StdHandles>>;
#else
using EveryOptionSet =
    ::testing::Types<Defaults<registry::BoostHandles>, Hashed<registry::BoostHandles>,
                     Reclaiming<registry::BoostHandles>, HashedReclaiming<registry::BoostHandles>,
                     Striped<registry::BoostHandles>, Defaults<registry::StdHandles>,
                     Hashed<registry::StdHandles>, Reclaiming<registry::StdHandles>,
                     HashedReclaiming<registry::StdHandles>, Striped<registry::StdHandles>>;
using ReclaimingOptionSets =
    ::testing::Types<Reclaiming<registry::BoostHandles>, HashedReclaiming<registry::BoostHandles>,
                     Striped<registry::BoostHandles>, Reclaiming<registry::StdHandles>,
                     HashedReclaiming<registry::StdHandles>, Striped<registry::StdHandles>>;
using ThreadSafeSets = ::testing::Types<Striped<registry::BoostHandles>, Striped<registry::StdHandles>>;
#endif

// A typed test over option sets that ends with the heap settled: what a thread-safe cache
// dropped is freed before the next test counts anything.
template <class Set>
class SettledTest : public ::testing::Test {
protected:
    void TearDown() override { Set::settle(); }
};

struct OptionSetName {
    template <class Set>
    static std::string GetName(int /*index*/) {
        using Options = typename Set::Options;
        const std::string family =
            std::is_same<typename Options::Handles, registry::StdHandles>::value ? "Std" : "Boost";
        if (Set::lockFree) return "ThreadSafe" + family;
        if (Set::striped) return "Striped" + family;
        const bool hashed = std::is_same<typename Options::Index, registry::HashedIndex>::value;
        const bool reclaiming = std::is_same<typename Options::Lifetime, registry::ReclaimExpired>::value;
        if (hashed && reclaiming) return "HashedReclaiming" + family;
        if (hashed) return "Hashed" + family;
        if (reclaiming) return "Reclaiming" + family;
        return "Defaults" + family;
    }
};

#endif  // TESTS_SUPPORT_CACHEOPTIONS_HPP
