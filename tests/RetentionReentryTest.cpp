// Statistics and getIfPresent over every index and lifetime, and the cache asked again from
// inside its own calls: by a factory, and by the destructors of the resources it lets go.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <registry/CountStatistics.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"
#include "support/RetentionProbes.hpp"

namespace retention {
namespace {

TYPED_TEST_SUITE(RetentionTest, EveryOptionSet, OptionSetName);

TYPED_TEST(RetentionTest, StatisticsCountFailuresAndCostNoRetention) {
    using Options = Extended<TypeParam, registry::NoRetention, registry::CountStatistics>;
    typename Options::template Cache<std::string, Probe> cache([this](const std::string& key) {
        if (key == "throws") throw std::runtime_error("no such file");
        if (key == "empty") return typename TestFixture::Handle();
        return typename TestFixture::Handle(new Probe(this->journal, key, 1));
    });
    const auto a = cache.get("a");
    EXPECT_EQ(cache.get("a"), a);
    EXPECT_THROW(cache.get("throws"), std::runtime_error);
    EXPECT_FALSE(cache.get("empty"));
    const registry::CacheStatistics counted = cache.statistics();
    EXPECT_EQ(counted.hits, 1U);
    EXPECT_EQ(counted.misses, 3U);
    EXPECT_EQ(counted.factoryCalls, 3U);
    EXPECT_EQ(counted.factoryFailures, 2U);
    EXPECT_EQ(counted.retainedHits, 0U);
    EXPECT_EQ(counted.waits, 0U);
}

// getIfPresent gives what get would give without the factory: the live resource, the
// retained one (which is then in use again), or nothing.
TYPED_TEST(RetentionTest, GetIfPresentNeverCallsTheFactory) {
    auto cache = this->makeCache(registry::RetentionLimits(4));
    EXPECT_FALSE(cache->getIfPresent("absent"));
    EXPECT_EQ(cache->statistics().factoryCalls, 0U);
    EXPECT_EQ(cache->count(), 0);

    const auto live = cache->get("live");
    EXPECT_EQ(cache->getIfPresent("live"), live);

    const Probe* kept = cache->get("kept").get();
    ASSERT_EQ(cache->retainedCount(), 1U);
    const auto again = cache->getIfPresent("kept");
    EXPECT_EQ(again.get(), kept) << "the retained resource is the one found";
    EXPECT_EQ(cache->retainedCount(), 0U) << "and is in use again";
    EXPECT_EQ(cache->get("kept"), again) << "the index has it";

    const registry::CacheStatistics counted = cache->statistics();
    EXPECT_EQ(counted.factoryCalls, 2U);
    EXPECT_EQ(counted.hits, 2U);
    EXPECT_EQ(counted.misses, 4U) << "absent, live's and kept's first gets, kept found retained";
    EXPECT_EQ(counted.retainedHits, 1U);
    EXPECT_EQ(this->journal.alive, 2);
}

// A lookup from where a get would be refused (a factory asking for its own key, an evicted
// resource's destructor asking for its own) finds nothing, and makes nothing.
TYPED_TEST(RetentionTest, GetIfPresentFindsNothingForAKeyBeingMadeOrDestroyed) {
    struct Asking {
        explicit Asking(std::function<void()> onDestroy) : onDestroy(std::move(onDestroy)) {}
        ~Asking() { onDestroy(); }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;
        std::function<void()> onDestroy;
    };
    using Options = Extended<TypeParam, registry::RetainReleased<>, registry::CountStatistics>;
    using Cache = typename Options::template Cache<std::string, Asking>;
    Cache* asked = nullptr;
    int found = 0;
    int looked = 0;
    const auto lookUp = [&](const std::string& key) {
        ++looked;
        if (asked->getIfPresent(key)) ++found;
    };
    Cache cache(
        [&](const std::string& key) {
            lookUp(key);
            return HandleOf<TypeParam, Asking>(new Asking([&, key] { lookUp(key); }));
        },
        registry::RetentionLimits(1));
    asked = &cache;
    cache.get("a").reset();  // made, then retained
    cache.get("b").reset();  // pushes a out
    EXPECT_EQ(looked, 3) << "a's factory, b's factory, a's destructor";
    EXPECT_EQ(found, 0);
    EXPECT_EQ(cache.statistics().factoryCalls, 2U);
}

// A resource's destructor may use the cache: for another key as it likes, and for its own
// key it gets an empty handle instead of a second resource while the first one dies.
TYPED_TEST(RetentionTest, EvictedResourceDestructorMayUseTheCache) {
    struct Asking {
        Asking() = default;
        ~Asking() { onDestroy(); }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;
        std::function<void()> onDestroy;
    };
    using Options = Extended<TypeParam, registry::RetainReleased<>, registry::CountStatistics>;
    using Cache = typename Options::template Cache<std::string, Asking>;
    // The cache the destructors ask, set once it is made.
    Cache* asked = nullptr;
    bool ownServed = true;
    Cache cache(
        [&](const std::string& key) {
            auto made = HandleOf<TypeParam, Asking>(new Asking);
            if (key == "a") {
                made->onDestroy = [&] {
                    Cache& same = *asked;
                    ownServed = static_cast<bool>(same.get("a"));
                    same.get("x").reset();
                };
            } else {
                made->onDestroy = [] {};
            }
            return made;
        },
        registry::RetentionLimits(1));
    asked = &cache;
    cache.get("a").reset();
    cache.get("b").reset();  // pushes a out: its destructor asks for a and x
    EXPECT_FALSE(ownServed) << "a get for the key being evicted, from its own destructor, must be refused";
    EXPECT_EQ(cache.statistics().factoryCalls, 3U) << "x must have been made";
    EXPECT_EQ(cache.statistics().misses, 3U) << "a, b and x: the refused get is neither a hit nor a miss";
    EXPECT_EQ(cache.statistics().hits, 0U);
}

// A release that the set keeps may push others out at once, and their destructors may ask for
// the very key whose release is still on the stack. Its resource is retained by then: that
// is what they get, on every index, as a get from anywhere else would. Once nested releases
// have pushed it out too, it is dead, and such a get makes the key anew.
TYPED_TEST(RetentionTest, DestructorPushedOutByARetainedReleaseGetsThatResource) {
    struct Asking {
        explicit Asking(int madeAs) : serial(madeAs) {}
        ~Asking() {
            held.reset();
            if (onDestroy) onDestroy();
        }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;
        const int serial;
        HandleOf<TypeParam, Asking> held;
        std::function<void()> onDestroy;
    };
    using Options = Extended<TypeParam, registry::RetainReleased<>, registry::CountStatistics>;
    using Cache = typename Options::template Cache<std::string, Asking>;
    struct Case {
        const char* name;
        // Whether a, as it dies, lets go of a resource of c first, whose release pushes b out.
        bool releasesAnother;
        bool getsTheReleasedResource;
    };
    const Case cases[] = {{"the release that pushed a out", false, true},
                          {"after a nested release pushed b out too", true, false}};
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        int made = 0;
        Cache* asked = nullptr;
        int servedSerial = -1;
        Cache cache(
            [&](const std::string& /*key*/) { return HandleOf<TypeParam, Asking>(new Asking(made++)); },
            registry::RetentionLimits(1));
        asked = &cache;
        auto b = cache.get("b");
        auto a = cache.get("a");
        if (one.releasesAnother) a->held = cache.get("c");
        a->onDestroy = [&] {
            const auto got = asked->get("b");
            servedSerial = got ? got->serial : -2;
        };
        const int bSerial = b->serial;
        a.reset();  // retained
        b.reset();  // retained too, which pushes a out
        TypeParam::settle();
        if (one.getsTheReleasedResource) {
            EXPECT_EQ(servedSerial, bSerial) << "a's destructor must get b's retained resource";
            EXPECT_EQ(made, 2) << "the factory ran for b again";
            EXPECT_EQ(cache.statistics().retainedHits, 1U);
        } else {
            EXPECT_EQ(servedSerial, made - 1) << "a's destructor must get a new resource of b, not a refusal";
            EXPECT_EQ(made, 4);
        }
        const registry::CacheStatistics counted = cache.statistics();
        EXPECT_EQ(counted.hits + counted.misses, static_cast<std::uint64_t>(one.releasesAnother ? 4 : 3))
            << "every get is a hit or a miss";
    }
}

}  // namespace
}  // namespace retention
