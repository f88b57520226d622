// Retention over every index and lifetime: a released resource comes back as the same
// object until the bounds push it out, by count or by weight, even as the bounds change;
// what is retained is counted, weighed, and dies when it leaves or with the cache.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <registry/CountStatistics.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>
#include <registry/StdHandles.hpp>

#include "support/CacheOptions.hpp"
#include "support/RetentionProbes.hpp"

namespace retention {
namespace {

TYPED_TEST_SUITE(RetentionTest, EveryOptionSet, OptionSetName);

TYPED_TEST(RetentionTest, ReleasedResourceComesBackAsTheSameObjectWithoutAFactoryCall) {
    auto cache = this->makeCache(registry::RetentionLimits(4));
    const Probe* first = cache->get("a").get();
    EXPECT_EQ(this->journal.alive, 1) << "the released resource must be kept";
    EXPECT_EQ(cache->retainedCount(), 1U);

    const typename TestFixture::Handle again = cache->get("a");
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(cache->retainedCount(), 0U) << "a resource in use again leaves the set";
    EXPECT_EQ(cache->count(), 1);
    const registry::CacheStatistics counted = cache->statistics();
    EXPECT_EQ(counted.factoryCalls, 1U);
    EXPECT_EQ(counted.retainedHits, 1U);
    EXPECT_EQ(counted.misses, 2U);
    EXPECT_EQ(counted.hits, 0U);
    EXPECT_EQ(cache->get("a"), again);
    EXPECT_EQ(cache->statistics().hits, 1U);
}

TYPED_TEST(RetentionTest, BoundsPushOutTheLeastRecentlyReleased) {
    struct Case {
        const char* what = nullptr;
        registry::RetentionLimits limits;
        std::vector<std::string> released;
        std::vector<std::string> kept;
        // Members pushed out; a resource refused at its release was never a member.
        int evicted = 0;
    };
    const std::vector<Case> cases = {
        {"two by count", registry::RetentionLimits(2), {"a", "b", "c"}, {"b", "c"}, 1},
        {"weight 4 of 1+2+3", registry::RetentionLimits(10, 4), {"a", "bb", "ccc"}, {"ccc"}, 2},
        {"weight 5 of 2+2+1", registry::RetentionLimits(10, 5), {"aa", "bb", "c"}, {"aa", "bb", "c"}, 0},
        {"heavier than the bound alone", registry::RetentionLimits(10, 2), {"a", "ccc"}, {"a"}, 0},
        {"as heavy as the bound alone", registry::RetentionLimits(10, 3), {"a", "ccc"}, {"ccc"}, 1},
        {"nothing", registry::RetentionLimits(0), {"a", "b"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        this->journal.clear();
        auto cache = this->makeCache(c.limits);
        this->useOnce(*cache, c.released);
        EXPECT_EQ(cache->retainedCount(), c.kept.size());
        EXPECT_EQ(this->journal.alive, static_cast<int>(c.kept.size()));
        const std::vector<std::string> heard = this->journal.read();
        EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                                [](const std::string& line) { return line.rfind("evicted ", 0) == 0; }),
                  c.evicted);
        EXPECT_EQ(cache->statistics().evictions, static_cast<std::uint64_t>(c.evicted));
        for (const std::string& key : c.kept) {
            const std::size_t callsBefore = cache->statistics().factoryCalls;
            const auto resource = cache->get(key);
            EXPECT_EQ(cache->statistics().factoryCalls, callsBefore) << key << " must have been kept";
        }
        cache.reset();
        TypeParam::settle();
        EXPECT_EQ(this->journal.alive, 0) << "destroying the cache releases what it retains";
    }
}

TYPED_TEST(RetentionTest, RetainedHitComesBackAsTheNewestRelease) {
    auto cache = this->makeCache(registry::RetentionLimits(2));
    this->useOnce(*cache, {"a", "b", "a", "c"});
    // a was taken back and released after b, so b is the oldest when c comes.
    this->journal.clear();
    const auto a = cache->get("a");
    const auto b = cache->get("b");
    EXPECT_EQ(cache->statistics().retainedHits, 2U);
    EXPECT_EQ(cache->statistics().factoryCalls, 4U) << "b was pushed out and made again";
    EXPECT_EQ(cache->statistics().evictions, 1U);
}

// Retention alone, with neither statistics nor a listener: the same object comes back.
TYPED_TEST(RetentionTest, RetentionAloneKeepsTheReleasedResource) {
    using Options = Extended<TypeParam, registry::RetainReleased<>, registry::NoStatistics>;
    typename Options::template Cache<std::string, Probe> cache(
        [this](const std::string& key) {
            return typename TestFixture::Handle(new Probe(this->journal, key, 1));
        },
        registry::RetentionLimits(1));
    const Probe* first = cache.get("a").get();
    EXPECT_EQ(this->journal.alive, 1);
    EXPECT_EQ(cache.get("a").get(), first);
    cache.get("b").reset();
    EXPECT_EQ(this->journal.alive, 1) << "b pushed a out of a set of one";
    EXPECT_EQ(cache.retainedCount(), 1U);
}

TYPED_TEST(RetentionTest, ResourceOutlivingItsCacheDiesWithItsLastHandleAndTellsNobody) {
    auto cache = this->makeCache(registry::RetentionLimits(4));
    typename TestFixture::Handle kept = cache->get("a");
    this->useOnce(*cache, {"b"});
    this->journal.clear();
    cache.reset();
    TypeParam::settle();
    EXPECT_EQ(this->journal.alive, 1) << "b, retained, must die with the cache; a is held";
    const std::vector<std::string> atTheEnd = {"evicted b", "destroyed b", "died b"};
    EXPECT_EQ(this->journal.read(), atTheEnd) << "the cache's end evicts what it retains, and says so";
    this->journal.clear();
    kept.reset();
    EXPECT_EQ(this->journal.alive, 0);
    EXPECT_EQ(this->journal.read(), std::vector<std::string>{"destroyed a"});
}

// count() counts every live resource the cache made: those in use and those it retains.
TYPED_TEST(RetentionTest, CountIncludesRetainedResources) {
    auto cache = this->makeCache(registry::RetentionLimits(8));
    cache->get("a").reset();
    EXPECT_EQ(cache->retainedCount(), 1U);
    EXPECT_EQ(cache->count(), 1) << "a retained resource is alive";
    const auto b = cache->get("b");
    EXPECT_EQ(cache->count(), 2);
    const auto a = cache->get("a");
    EXPECT_EQ(cache->count(), 2) << "a retained resource taken back is counted once";
    EXPECT_EQ(cache->count(), this->journal.alive);
    cache->get("c").reset();
    cache->clearRetained();
    EXPECT_EQ(cache->count(), 2);
    EXPECT_EQ(cache->count(), this->journal.alive);
}

TYPED_TEST(RetentionTest, RetainedWeightIsWhatTheMembersWeigh) {
    auto cache = this->makeCache(registry::RetentionLimits(10, 6));
    EXPECT_EQ(cache->retainedWeight(), 0U);
    this->useOnce(*cache, {"a", "bb", "ccc"});
    EXPECT_EQ(cache->retainedWeight(), 6U);
    const auto bb = cache->get("bb");
    EXPECT_EQ(cache->retainedWeight(), 4U) << "a resource in use again weighs nothing in the set";
    this->useOnce(*cache, {"dddd"});
    EXPECT_EQ(cache->retainedWeight(), 4U) << "dddd pushes a and ccc out: 4 of 6";
    EXPECT_EQ(cache->retainedCount(), 1U);
}

// The bounds can change while the cache is used: what is over new ones leaves at once, on
// the calling thread, oldest release first; the next releases meet the new bounds.
TYPED_TEST(RetentionTest, SetRetentionLimitsEvictsDownToTheNewBoundsAtOnce) {
    struct Case {
        const char* what = nullptr;
        registry::RetentionLimits before;
        std::vector<std::string> released;
        registry::RetentionLimits after;
        std::vector<std::string> evicted;
    };
    const std::vector<Case> cases = {
        {"fewer",
         registry::RetentionLimits(4),
         {"a", "b", "c", "d"},
         registry::RetentionLimits(2),
         {"a", "b"}},
        {"lighter",
         registry::RetentionLimits(4),
         {"aaa", "bb", "c"},
         registry::RetentionLimits(4, 3),
         {"aaa"}},
        {"none", registry::RetentionLimits(4), {"a", "b"}, registry::RetentionLimits(0), {"a", "b"}},
        {"more", registry::RetentionLimits(1), {"a"}, registry::RetentionLimits(3), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        this->journal.clear();
        auto cache = this->makeCache(c.before);
        this->useOnce(*cache, c.released);
        const std::size_t retainedBefore = cache->retainedCount();
        this->journal.clear();
        cache->setRetentionLimits(c.after);
        EXPECT_EQ(cache->retentionLimits().count, c.after.count);
        EXPECT_EQ(cache->retentionLimits().weight, c.after.weight);
        std::vector<std::string> expected;
        for (const std::string& key : c.evicted) {
            expected.push_back("evicted " + key);
            expected.push_back("destroyed " + key);
            expected.push_back("died " + key);
        }
        EXPECT_EQ(this->journal.read(), expected);
        EXPECT_EQ(cache->retainedCount(), retainedBefore - c.evicted.size());
        EXPECT_EQ(this->journal.alive, static_cast<int>(cache->retainedCount()));
        EXPECT_LE(cache->retainedCount(), c.after.count);
        EXPECT_LE(cache->retainedWeight(), c.after.weight);
    }

    auto cache = this->makeCache(registry::RetentionLimits(1));
    cache->setRetentionLimits(registry::RetentionLimits(3));
    this->useOnce(*cache, {"x", "y", "z"});
    EXPECT_EQ(cache->retainedCount(), 3U) << "releases after the change keep up to the new bound";
}

// Options written before retention, statistics and listeners existed name an index, a
// lifetime and handles alone, and still make a cache: the plain one.
struct OptionsOfVersionTwoPointZero {
    using Index = registry::HashedIndex;
    using Lifetime = registry::ReclaimExpired;
    using Handles = registry::StdHandles;
};

TEST(OptionsWithoutTheNewMembers, MakeThePlainCache) {
    Journal journal;
    registry::RessourceCache<std::string, Probe, OptionsOfVersionTwoPointZero> cache(
        [&](const std::string& key) { return std::make_shared<Probe>(journal, key, 1); });
    cache.get("a").reset();
    EXPECT_EQ(journal.alive, 0) << "nothing is retained";
    EXPECT_EQ(cache.count(), 0);
}

// Many keys, a few handles held at a time, retained hits among the releases: the evictions are
// those of a model that keeps the released resources in release order, oldest out first, on
// every index (a thread-safe one keeps its retained entries in the order of each stripe).
TYPED_TEST(RetentionTest, EvictionsFollowTheReleaseOrderAcrossManyKeys) {
    constexpr std::size_t limit = 8;
    constexpr std::size_t window = 3;
    auto cache = this->makeCache(registry::RetentionLimits(limit));
    std::map<std::string, int> held;
    std::list<std::string> retained;
    std::vector<std::string> expected;
    std::vector<typename TestFixture::Handle> ring(window);
    std::vector<std::string> ringKeys(window);
    std::uint32_t state = 12345;
    for (int step = 0; step < 600; ++step) {
        state = state * 1664525U + 1013904223U;
        const std::string key = "k" + std::to_string((state >> 16) % 40);
        const std::size_t slot = static_cast<std::size_t>(step) % window;
        if (held[key]++ == 0) retained.remove(key);
        typename TestFixture::Handle got = cache->get(key);
        ring[slot].swap(got);
        got.reset();
        if (!ringKeys[slot].empty() && --held[ringKeys[slot]] == 0) {
            retained.push_back(ringKeys[slot]);
            if (retained.size() > limit) {
                expected.push_back("evicted " + retained.front());
                retained.pop_front();
            }
        }
        ringKeys[slot] = key;
    }
    std::vector<std::string> evicted;
    for (const std::string& line : this->journal.read())
        if (line.rfind("evicted ", 0) == 0) evicted.push_back(line);
    EXPECT_EQ(evicted, expected);
    EXPECT_EQ(cache->retainedCount(), retained.size());
}

// A weak reference to a handle of a resource since retained keeps that handle's control block,
// which a table may keep in the resource's entry: the resource still comes back as the same
// object, the old weak reference stays expired, the new handle has its own, and the heap
// comes back whole once they are all gone.
TYPED_TEST(RetentionTest, AWeakReferenceToAnOldHandleLeavesTheRetainedResourceAsItWas) {
    using Weak = typename TypeParam::Handles::template Weak<Probe>;
    auto cache = this->makeCache(registry::RetentionLimits(4));
    typename TestFixture::Handle first = cache->get("a");
    const Probe* const made = first.get();
    Weak old = first;
    first.reset();
    ASSERT_EQ(cache->retainedCount(), 1U);
    EXPECT_TRUE(old.expired()) << "a retained resource has no live handle";

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        typename TestFixture::Handle again = cache->get("a");
        EXPECT_EQ(again.get(), made);
        EXPECT_TRUE(old.expired()) << "the old handle's weak reference must not come back to life";
        EXPECT_EQ(cache->get("a"), again) << "the resource published anew must be found";
        const Weak current = again;
        again.reset();
        EXPECT_EQ(cache->retainedCount(), 1U);
        EXPECT_TRUE(current.expired());
    }
    EXPECT_EQ(cache->statistics().factoryCalls, 1U);
    EXPECT_EQ(cache->statistics().retainedHits, 3U);
    old.reset();
    cache->clearRetained();
    EXPECT_EQ(this->journal.alive, 0);
    EXPECT_EQ(cache->count(), 0);
}

}  // namespace
}  // namespace retention
