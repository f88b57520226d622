// The cache, whatever its options, when memory runs out or keys keep coming: a miss with
// each of its allocations failing in turn leaves the cache as it was, and a reclaiming
// cache gives back all that its dead entries held.
#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <registry/CountStatistics.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "resources/ImageListKey.hpp"
#include "support/CacheOptions.hpp"
#include "support/FailEachAllocation.hpp"
#include "support/FailingNew.hpp"

namespace {

struct Probe {
    explicit Probe(int& alive) : alive(alive) { ++alive; }
    ~Probe() { --alive; }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    int& alive;
};

// The handle that a set's caches give out.
template <class Set>
using Handle = HandleOf<Set, Probe>;

// A name too long for a short string's inline storage, and a list: copying such a key
// allocates, so every copy the cache makes is one more allocation that can fail.
const char* const family = "a-family-name-too-long-to-be-short";

// A get of `key` with each of its allocations failing in turn (see failEachAllocationInTurn),
// the heap settled before each attempt; after each failed one, with the heap settled again,
// check(k, blocksBefore) where blocksBefore counts the live blocks before that attempt.
template <class Set, class Cache, class Check>
long failEachAllocationOfAGet(Cache& cache, const ImageListKey& key, Handle<Set>& got, Check check) {
    long blocksBefore = 0;
    return failEachAllocationInTurn(
        [&](long) {
            Set::settle();
            blocksBefore = failing_new::liveBlocks();
        },
        [&] { got = cache.get(key); },
        [&](long k) {
            Set::settle();
            check(k, blocksBefore);
        });
}

template <class Options>
class CacheUnderAllocationFailure : public SettledTest<Options> {};
TYPED_TEST_SUITE(CacheUnderAllocationFailure, EveryOptionSet, OptionSetName);

TYPED_TEST(CacheUnderAllocationFailure, MissLeavesTheCacheAsItWas) {
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "a key whose resource has died" : "a key never asked for");
        int alive = 0;
        typename TypeParam::template Cache<ImageListKey, Probe> cache(
            [&](const ImageListKey&) { return Handle<TypeParam>(new Probe(alive)); });
        const ImageListKey bystanderKey(family, {1, 2, 3});
        const Handle<TypeParam> bystander = cache.get(bystanderKey);
        const ImageListKey key(family, {4, 5, 6});
        if (dead) cache.get(key).reset();
        Handle<TypeParam> got;

        const long points =
            failEachAllocationOfAGet<TypeParam>(cache, key, got, [&](long k, long blocksBefore) {
                const long blocks = failing_new::liveBlocks();
                const int count = cache.count();
                const int aliveNow = alive;
                const bool bystanderKept = cache.get(bystanderKey) == bystander;
                EXPECT_FALSE(got) << at(k);
                EXPECT_EQ(count, 1) << at(k);
                EXPECT_EQ(aliveNow, 1) << at(k) << ": the resource made for the failed get must be gone";
                EXPECT_TRUE(bystanderKept) << at(k);
                EXPECT_EQ(blocks, blocksBefore) << at(k);
            });

        EXPECT_GT(points, 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(cache.count(), 2);
        EXPECT_EQ(cache.get(key), got) << "the key must be served as if nothing had failed";
    }
}

// Misses one after the other, each with every one of its allocations failing in turn, among
// them those that grow a table (the lock-free table's bucket array doubles as keys come):
// each failed miss leaves every resource made before it found, and the heap as it was.
TYPED_TEST(CacheUnderAllocationFailure, MissesThatGrowTheTableLeaveItAsItWas) {
    constexpr int keys = 70;
    int alive = 0;
    typename TypeParam::template Cache<ImageListKey, Probe> cache(
        [&](const ImageListKey&) { return Handle<TypeParam>(new Probe(alive)); });
    std::vector<Handle<TypeParam>> held;
    long failedMisses = 0;
    for (int index = 0; index < keys; ++index) {
        SCOPED_TRACE(index);
        const ImageListKey key(family, {index});
        Handle<TypeParam> got;
        const long points =
            failEachAllocationOfAGet<TypeParam>(cache, key, got, [&](long k, long blocksBefore) {
                const long blocks = failing_new::liveBlocks();
                const int count = cache.count();
                int lost = 0;
                for (int earlier = 0; earlier < index; ++earlier)
                    if (cache.get(ImageListKey(family, {earlier})) != held[static_cast<std::size_t>(earlier)])
                        ++lost;
                EXPECT_EQ(lost, 0) << at(k);
                EXPECT_EQ(count, index) << at(k);
                EXPECT_EQ(blocks, blocksBefore) << at(k);
            });
        if (::testing::Test::HasFailure()) return;
        failedMisses += points;
        ASSERT_TRUE(got);
        held.push_back(got);
    }
    EXPECT_GT(failedMisses, keys);
    EXPECT_EQ(cache.count(), keys);
    EXPECT_EQ(alive, keys);
}

template <class Options>
class ReclaimingCacheMemory : public CacheUnderAllocationFailure<Options> {};
TYPED_TEST_SUITE(ReclaimingCacheMemory, ReclaimingOptionSets, OptionSetName);

// A stream of keys each used once: a reclaiming cache ends holding nothing for any of them.
TYPED_TEST(ReclaimingCacheMemory, DeadEntriesGiveBackAllTheyHeld) {
    int alive = 0;
    typename TypeParam::template Cache<ImageListKey, Probe> cache(
        [&](const ImageListKey&) { return Handle<TypeParam>(new Probe(alive)); });
    // Warm: the tables have grown once, and whatever a first use sets up is set up.
    constexpr int keyCount = 20000;
    for (int index = 0; index < keyCount; ++index)
        cache.get(ImageListKey(family, {index, index + 1})).reset();
    TypeParam::settle();
    const long blocksBefore = failing_new::liveBlocks();
    const std::size_t bytesBefore = failing_new::liveBytes();

    for (int index = keyCount; index < 2 * keyCount; ++index) {
        cache.get(ImageListKey(family, {index, index + 1})).reset();
    }
    TypeParam::settle();
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(failing_new::liveBlocks(), blocksBefore);
    EXPECT_EQ(failing_new::liveBytes(), bytesBefore);
}

// A thread-safe cache destroyed while one of its resources lives on: the cache's table and
// entries go with the cache, and the resource keeps only its own blocks, those the factory
// made and two control blocks, far smaller than a table: its handle's, which holds the
// deleter, and the count that the deleter's weak reference to the table keeps. A table made
// with make_shared would share one block with that count and stay whole.
template <class Options>
class OutlivedCacheMemory : public CacheUnderAllocationFailure<Options> {};
#ifdef REGISTRY_TESTS_WITHOUT_RCU
using OutlivingSets = ::testing::Types<Striped<registry::BoostHandles>, Striped<registry::StdHandles>>;
#else
using OutlivingSets = ::testing::Types<Striped<registry::BoostHandles>, Striped<registry::StdHandles>,
                                       ThreadSafe<registry::BoostHandles>, ThreadSafe<registry::StdHandles>>;
#endif
TYPED_TEST_SUITE(OutlivedCacheMemory, OutlivingSets, OptionSetName);

TYPED_TEST(OutlivedCacheMemory, ResourceOutlivingItsCacheKeepsOnlyItsOwnBlocks) {
    constexpr long controlBlocks = 2;
    // Two of them, each well under 256 bytes.
    constexpr std::size_t controlBlockBytes = 512;
    int alive = 0;
    long ofTheFactory = 0;
    std::size_t bytesOfTheFactory = 0;
    TypeParam::settle();
    const long blocksBefore = failing_new::liveBlocks();
    const std::size_t bytesBefore = failing_new::liveBytes();
    Handle<TypeParam> survivor;
    std::size_t bytesOfTheCache = 0;
    {
        typename TypeParam::template Cache<ImageListKey, Probe> cache([&](const ImageListKey&) {
            const long blocks = failing_new::liveBlocks();
            const std::size_t bytes = failing_new::liveBytes();
            Handle<TypeParam> made(new Probe(alive));
            ofTheFactory = failing_new::liveBlocks() - blocks;
            bytesOfTheFactory = failing_new::liveBytes() - bytes;
            return made;
        });
        // Others come and go first, so that the table has grown.
        for (int index = 0; index < 100; ++index) cache.get(ImageListKey(family, {index})).reset();
        survivor = cache.get(ImageListKey(family, {-1, -2}));
        ASSERT_TRUE(survivor);
        TypeParam::settle();
        bytesOfTheCache = failing_new::liveBytes() - bytesBefore;
    }
    TypeParam::settle();
    const long keptBlocks = failing_new::liveBlocks() - blocksBefore;
    const std::size_t keptBytes = failing_new::liveBytes() - bytesBefore;
    EXPECT_GT(bytesOfTheCache, bytesOfTheFactory + controlBlockBytes)
        << "the cache held too little for the test to tell its table from the resource";
    EXPECT_LE(keptBlocks, ofTheFactory + controlBlocks);
    EXPECT_LE(keptBytes, bytesOfTheFactory + controlBlockBytes);
    EXPECT_EQ(alive, 1);

    survivor.reset();
    TypeParam::settle();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(failing_new::liveBlocks(), blocksBefore);
    EXPECT_EQ(failing_new::liveBytes(), bytesBefore);
}

// With retention, statistics and a listener on: a miss whose key is retained, or not, with
// each of its allocations failing in turn leaves the cache as it was (a retained resource
// stays retained, and is the one served afterwards); a release whose entry in the retention
// set cannot be allocated lets the resource die, as if it had not been retained, and says so;
// the entry of a store that reclaims keeps its resource, and allocates nothing for it.
struct DeathCount {
    void created(const ImageListKey& /*key*/) {}
    void died(const ImageListKey& /*key*/) { ++*deaths; }
    void evicted(const ImageListKey& /*key*/) {}
    int* deaths = nullptr;
};

template <class Set>
class RetainingCacheUnderAllocationFailure : public CacheUnderAllocationFailure<Set> {
protected:
    using Options = Extended<Set, registry::RetainReleased<>, registry::CountStatistics, DeathCount>;
    using Cache = typename Options::template Cache<ImageListKey, Probe>;
};
TYPED_TEST_SUITE(RetainingCacheUnderAllocationFailure, EveryOptionSet, OptionSetName);

TYPED_TEST(RetainingCacheUnderAllocationFailure, MissLeavesTheRetainedSetAsItWas) {
    for (const bool retained : {false, true}) {
        SCOPED_TRACE(retained ? "a key whose resource is retained" : "a key never asked for");
        int alive = 0;
        int deaths = 0;
        typename TestFixture::Cache cache(
            [&](const ImageListKey&) { return Handle<TypeParam>(new Probe(alive)); },
            registry::RetentionLimits(4), DeathCount{&deaths});
        const ImageListKey key(family, {4, 5, 6});
        const Probe* kept = nullptr;
        if (retained) kept = cache.get(key).get();
        const std::size_t retainedBefore = cache.retainedCount();
        Handle<TypeParam> got;

        const long points = failEachAllocationInTurn(
            [&](long) { TypeParam::settle(); }, [&] { got = cache.get(key); },
            [&](long k) {
                TypeParam::settle();
                const std::size_t retainedNow = cache.retainedCount();
                const int aliveNow = alive;
                EXPECT_FALSE(got) << at(k);
                EXPECT_EQ(retainedNow, retainedBefore) << at(k);
                EXPECT_EQ(aliveNow, retained ? 1 : 0) << at(k);
                EXPECT_EQ(cache.count(), retained ? 1 : 0) << at(k) << ": the retained resource is alive";
            });

        if (retained && TypeParam::reclaims && !TypeParam::lockFree) {
            EXPECT_EQ(points, 0) << "a reclaiming store publishes a retained resource in its own entry, "
                                    "and allocates nothing for it";
        } else {
            EXPECT_GT(points, 0);
        }
        ASSERT_TRUE(got);
        if (retained) {
            EXPECT_EQ(got.get(), kept) << "the retained resource must be the one served";
            EXPECT_EQ(cache.statistics().factoryCalls, 1U) << "only the first get may call the factory";
            EXPECT_EQ(deaths, 0) << "a failed miss must kill nothing that was retained";
        }
    }
}

TYPED_TEST(RetainingCacheUnderAllocationFailure, FailedRetentionLetsTheResourceDie) {
    int alive = 0;
    int deaths = 0;
    typename TestFixture::Cache cache(
        [&](const ImageListKey&) { return Handle<TypeParam>(new Probe(alive)); },
        registry::RetentionLimits(4), DeathCount{&deaths});
    const ImageListKey key(family, {7, 8, 9});
    for (long k = 1;; ++k) {
        Handle<TypeParam> held = cache.get(key);
        const int deathsBefore = deaths;
        failing_new::failAt(k);
        held.reset();
        const bool injected = failing_new::fired();
        failing_new::disarm();
        TypeParam::settle();
        if (!injected) {
            EXPECT_EQ(cache.retainedCount(), 1U);
            EXPECT_EQ(alive, 1);
            if constexpr (TypeParam::reclaims) {
                EXPECT_EQ(k, 1)
                    << "a reclaiming store's entry keeps the resource: a release allocates nothing";
            } else {
                EXPECT_GT(k, 1) << "keeping a resource must allocate its entry in the retention set";
            }
            break;
        }
        EXPECT_EQ(cache.retainedCount(), 0U) << at(k);
        EXPECT_EQ(alive, 0) << at(k) << ": a resource the set could not keep must die";
        EXPECT_EQ(deaths, deathsBefore + 1) << at(k);
        ASSERT_LT(k, 1000);
    }
}

template <class Options>
class ExpiredEntryReuse : public ::testing::Test {};
using KeepingOptionSets = ::testing::Types<Defaults<registry::BoostHandles>, Hashed<registry::BoostHandles>,
                                           Defaults<registry::StdHandles>, Hashed<registry::StdHandles>>;
TYPED_TEST_SUITE(ExpiredEntryReuse, KeepingOptionSets, OptionSetName);

// A key whose resource died keeps its entry; asking for it again makes the resource and
// reuses the entry, so the get allocates only what the factory does (its key would allocate
// to be copied: a long name and a list).
TYPED_TEST(ExpiredEntryReuse, RecreatingAnExpiredKeyAllocatesOnlyWhatTheFactoryDoes) {
    long ofTheFactory = 0;
    int alive = 0;
    typename TypeParam::template Cache<ImageListKey, Probe> cache([&](const ImageListKey&) {
        const long before = failing_new::allocations();
        Handle<TypeParam> made(new Probe(alive));
        ofTheFactory += failing_new::allocations() - before;
        return made;
    });
    const ImageListKey key(family, {1, 2, 3});
    cache.get(key).reset();
    ofTheFactory = 0;

    const long before = failing_new::allocations();
    const Handle<TypeParam> again = cache.get(key);
    const long ofTheGet = failing_new::allocations() - before;
    ASSERT_TRUE(again);
    EXPECT_GT(ofTheFactory, 0);
    EXPECT_EQ(ofTheGet, ofTheFactory);
}

}  // namespace
