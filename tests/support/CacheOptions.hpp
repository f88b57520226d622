// The cache's option sets under test, each a name for GoogleTest's typed tests and a way to
// say what differs between them, so one test body checks every set.
#ifndef TESTS_SUPPORT_CACHEOPTIONS_HPP
#define TESTS_SUPPORT_CACHEOPTIONS_HPP

#include <string>

#include <gtest/gtest.h>

#include "core/ConcurrentHashedIndex.hpp"
#include "core/HashedIndex.hpp"
#include "core/ReclaimExpired.hpp"
#include "core/RessourceCache.hpp"

// For each set: its cache; whether dead entries leave; whether a get for a key that is
// being destroyed on the calling thread is refused (an empty handle) rather than served by
// a new resource; and settle(), which waits until dropped entries are freed.
struct Defaults {
    template <class Key, class Resource>
    using Cache = RessourceCache<Key, Resource>;
    static constexpr bool reclaims = false;
    static constexpr bool refusesBusyKey = false;
    static void settle() {}
};

struct Hashed {
    template <class Key, class Resource>
    using Cache = RessourceCache<Key, Resource, HashedIndex>;
    static constexpr bool reclaims = false;
    static constexpr bool refusesBusyKey = false;
    static void settle() {}
};

struct Reclaiming {
    template <class Key, class Resource>
    using Cache = RessourceCache<Key, Resource, OrderedIndex, ReclaimExpired>;
    static constexpr bool reclaims = true;
    static constexpr bool refusesBusyKey = false;
    static void settle() {}
};

struct HashedReclaiming {
    template <class Key, class Resource>
    using Cache = RessourceCache<Key, Resource, HashedIndex, ReclaimExpired>;
    static constexpr bool reclaims = true;
    static constexpr bool refusesBusyKey = false;
    static void settle() {}
};

struct ThreadSafe {
    template <class Key, class Resource>
    using Cache = RessourceCache<Key, Resource, ConcurrentHashedIndex>;
    static constexpr bool reclaims = true;
    static constexpr bool refusesBusyKey = true;
    static void settle() { waitForDroppedEntries(); }
};

using EveryOptionSet = ::testing::Types<Defaults, Hashed, Reclaiming, HashedReclaiming, ThreadSafe>;
using ReclaimingOptionSets = ::testing::Types<Reclaiming, HashedReclaiming, ThreadSafe>;

struct OptionSetName {
    template <class Options>
    static std::string GetName(int /*index*/) {
        if (std::is_same<Options, Defaults>::value) return "Defaults";
        if (std::is_same<Options, Hashed>::value) return "Hashed";
        if (std::is_same<Options, Reclaiming>::value) return "Reclaiming";
        if (std::is_same<Options, HashedReclaiming>::value) return "HashedReclaiming";
        return "ThreadSafe";
    }
};

#endif  // TESTS_SUPPORT_CACHEOPTIONS_HPP
