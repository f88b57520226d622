// Retention in the thread-safe caches, under several threads: a get never makes a second
// resource while an evicted one is still being destroyed on another thread, and releases,
// evictions, clears and gets racing over a few keys never leave a key with two live
// resources. Statistics and listeners are on, so that the sanitizer sees their counting too.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <registry/CountStatistics.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"
#include "support/Latch.hpp"

namespace {

constexpr int keyCount = 16;

// How many resources of each key are alive, from the start of their construction to the
// end of their destruction, and the most ever seen at once.
struct Census {
    std::atomic<int> alive[keyCount] = {};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> made{0};

    void born(int key) {
        const int now = alive[key].fetch_add(1) + 1;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {}
        made.fetch_add(1);
    }
    void died(int key) { alive[key].fetch_sub(1); }
    int total() const {
        int sum = 0;
        for (const auto& count : alive) sum += count.load();
        return sum;
    }
};

struct Counted {
    Counted(Census& census, int key, std::function<void()> beforeDeath = {})
        : census(census), key(key), beforeDeath(std::move(beforeDeath)) {
        census.born(key);
    }
    ~Counted() {
        if (beforeDeath) beforeDeath();
        census.died(key);
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Census& census;
    const int key;
    const std::function<void()> beforeDeath;
};

// Counts the listener's calls, which come from every thread at once.
struct CountingListener {
    void created(int /*key*/) { ++counts->created; }
    void died(int /*key*/) { ++counts->died; }
    void evicted(int /*key*/) { ++counts->evicted; }
    struct Counts {
        std::atomic<int> created{0};
        std::atomic<int> died{0};
        std::atomic<int> evicted{0};
    };
    Counts* counts = nullptr;
};

template <class Set>
class RetentionUnderThreads : public SettledTest<Set> {
protected:
    using Options = Extended<Set, registry::RetainReleased<>, registry::CountStatistics, CountingListener>;
    using Cache = typename Options::template Cache<int, Counted>;
    using Handle = HandleOf<Set, Counted>;

    // A set of one, where key 0's resource, once made, holds on in its destructor until the
    // test lets it go.
    struct KeyZeroDiesSlowly {
        KeyZeroDiesSlowly()
            : cache(
                  [this](int key) {
                      if (key != 0) return Handle(new Counted(census, key));
                      return Handle(new Counted(census, key, [this] {
                          destroying.countDown();
                          EXPECT_TRUE(mayFinish.waitFor());
                      }));
                  },
                  registry::RetentionLimits(1), CountingListener{&heard}) {}
        Census census;
        Latch destroying{1};
        Latch mayFinish{1};
        CountingListener::Counts heard;
        // Last, so that it goes first, with the rest still there for what it destroys.
        Cache cache;
    };
};
TYPED_TEST_SUITE(RetentionUnderThreads, ThreadSafeSets, OptionSetName);

// Thread E's release of key 1 pushes key 0 out of a set of one; key 0's destructor holds on
// until the test lets it go. Meanwhile thread G asks for key 0: it must wait for that death
// and only then have the factory make key 0 anew.
TYPED_TEST(RetentionUnderThreads, GetWaitsForAnEvictedResourceToDie) {
    using Handle = typename TestFixture::Handle;
    Census census;
    Latch destroying(1);
    Latch mayFinish(1);
    std::atomic<bool> firstOfKeyZero{true};
    CountingListener::Counts heard;
    typename TestFixture::Cache cache(
        [&](int key) {
            if (key == 0 && firstOfKeyZero.exchange(false)) {
                return Handle(new Counted(census, key, [&] {
                    destroying.countDown();
                    ASSERT_TRUE(mayFinish.waitFor());
                }));
            }
            return Handle(new Counted(census, key));
        },
        registry::RetentionLimits(1), CountingListener{&heard});
    cache.get(0).reset();
    std::thread evictor([&] { cache.get(1).reset(); });
    ASSERT_TRUE(destroying.waitFor());

    std::atomic<bool> served{false};
    std::thread getter([&] {
        const Handle again = cache.get(0);
        EXPECT_TRUE(again);
        served = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cache.statistics().waits == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    const bool getterWaited = cache.statistics().waits == 1;
    const bool servedEarly = served;
    const int madeWhileDying = census.made;
    mayFinish.countDown();
    evictor.join();
    getter.join();

    EXPECT_TRUE(getterWaited) << "the get must wait on the evicted resource";
    EXPECT_FALSE(servedEarly);
    EXPECT_EQ(madeWhileDying, 2) << "no second resource for key 0 while the first was dying";
    EXPECT_EQ(census.mostAtOnce, 1);
    EXPECT_EQ(census.made, 3);
    EXPECT_EQ(heard.evicted, 2) << "key 0, then key 1 when the getter released key 0 anew";
}

TYPED_TEST(RetentionUnderThreads, RacingGetsReleasesAndClearsKeepOneResourcePerKey) {
    using Handle = typename TestFixture::Handle;
    Census census;
    CountingListener::Counts heard;
    {
        typename TestFixture::Cache cache([&](int key) { return Handle(new Counted(census, key)); },
                                          registry::RetentionLimits(4), CountingListener{&heard});
        constexpr int threads = 8;
        constexpr int rounds = 3000;
        Latch start(threads);
        std::vector<std::thread> workers;
        workers.reserve(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::minstd_rand random(static_cast<unsigned>(t + 1));
                std::vector<Handle> held(3);
                start.countDown();
                start.waitFor();
                for (int round = 0; round < rounds; ++round) {
                    const int key = static_cast<int>(random() % keyCount);
                    const std::size_t slot = random() % held.size();
                    held[slot] = cache.get(key);
                    if (!held[slot] || held[slot]->key != key)
                        ADD_FAILURE() << "wrong resource for key " << key;
                    const Handle present = cache.getIfPresent(static_cast<int>(random() % keyCount));
                    if (present && (present->key < 0 || present->key >= keyCount))
                        ADD_FAILURE() << "getIfPresent found a stranger";
                    if (t == 0 && round % 100 == 0) cache.clearRetained();
                    if (t == 1 && round % 50 == 0)
                        cache.setRetentionLimits(registry::RetentionLimits(round % 100 == 0 ? 2 : 4));
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
        EXPECT_EQ(census.mostAtOnce, 1) << "a key had two live resources at once";
        EXPECT_LE(cache.retainedCount(), 4U);
        const registry::CacheStatistics counted = cache.statistics();
        EXPECT_EQ(counted.hits + counted.misses, 2 * static_cast<std::uint64_t>(threads) * rounds)
            << "every get and getIfPresent is a hit or a miss";
        EXPECT_EQ(counted.factoryCalls, static_cast<std::uint64_t>(census.made.load()));
        EXPECT_EQ(census.total(), static_cast<int>(cache.retainedCount()))
            << "only the retained ones are left";
        EXPECT_EQ(cache.count(), census.total());
    }
    TypeParam::settle();
    EXPECT_EQ(census.total(), 0);
    EXPECT_EQ(heard.created, census.made);
    EXPECT_EQ(heard.died, census.made) << "every resource's death heard once";
}

// getIfPresent never waits for work under way on another thread: it finds nothing there,
// and the work goes on undisturbed. First a key that another thread's factory is making.
TYPED_TEST(RetentionUnderThreads, GetIfPresentDoesNotWaitForAKeyBeingMade) {
    using Handle = typename TestFixture::Handle;
    Census census;
    Latch making(1);
    Latch mayFinish(1);
    CountingListener::Counts heard;
    typename TestFixture::Cache cache(
        [&](int key) {
            making.countDown();
            EXPECT_TRUE(mayFinish.waitFor());
            return Handle(new Counted(census, key));
        },
        registry::RetentionLimits(1), CountingListener{&heard});
    Handle made;
    std::thread maker([&] { made = cache.get(0); });
    ASSERT_TRUE(making.waitFor());
    const Handle meanwhile = cache.getIfPresent(0);
    const bool answeredWhileMaking = !mayFinish.isOpen();
    mayFinish.countDown();
    maker.join();
    EXPECT_FALSE(meanwhile) << "nothing to find while key 0 is made";
    EXPECT_TRUE(answeredWhileMaking) << "and found at once";
    ASSERT_TRUE(made);
    EXPECT_EQ(cache.getIfPresent(0), made);
    EXPECT_EQ(census.made, 1);
    EXPECT_EQ(cache.statistics().waits, 0U);
}

// Then a key whose evicted resource another thread is destroying.
TYPED_TEST(RetentionUnderThreads, GetIfPresentDoesNotWaitForAnEvictedResourceToDie) {
    using Handle = typename TestFixture::Handle;
    typename TestFixture::KeyZeroDiesSlowly slow;
    Census& census = slow.census;
    Latch& destroying = slow.destroying;
    Latch& mayFinish = slow.mayFinish;
    typename TestFixture::Cache& cache = slow.cache;
    cache.get(0).reset();
    std::thread evictor([&] { cache.get(1).reset(); });
    ASSERT_TRUE(destroying.waitFor());
    const Handle meanwhile = cache.getIfPresent(0);
    const bool answeredWhileDying = !mayFinish.isOpen();
    const int aliveOfKeyZero = census.alive[0];
    mayFinish.countDown();
    evictor.join();
    EXPECT_FALSE(meanwhile) << "nothing to find while key 0 dies";
    EXPECT_TRUE(answeredWhileDying) << "and found at once";
    EXPECT_EQ(aliveOfKeyZero, 1) << "the dying one alone, and no second one made";
    EXPECT_EQ(census.made, 2);
    EXPECT_EQ(cache.statistics().waits, 0U);
}

// A release keeps its resource, and its entry leaves the index, before the evictions that the
// kept resource sets off: while the release evicts another resource, whose destructor holds
// on, key 1 is retained and free. Another thread's getIfPresent and get find it at once, as
// they would once the release is over, and neither waits.
TYPED_TEST(RetentionUnderThreads, AReleaseStillEvictingHasRetainedItsResourceAlready) {
    using Handle = typename TestFixture::Handle;
    typename TestFixture::KeyZeroDiesSlowly slow;
    Census& census = slow.census;
    Latch& destroying = slow.destroying;
    Latch& mayFinish = slow.mayFinish;
    typename TestFixture::Cache& cache = slow.cache;
    cache.get(0).reset();  // retained; its destructor will hold on
    Handle one = cache.get(1);
    const Counted* const oneMade = one.get();
    std::thread releaser([&] { one.reset(); });  // keeps 1, pushes 0 out
    ASSERT_TRUE(destroying.waitFor());
    Latch answered(1);
    Handle peeked;
    Handle got;
    std::thread asker([&] {
        peeked = cache.getIfPresent(1);
        peeked.reset();  // retained again: the set holds one more than its bound until 0 dies
        got = cache.get(1);
        answered.countDown();
    });
    const bool answeredWhileReleasing = answered.waitFor(std::chrono::seconds(10));
    mayFinish.countDown();
    releaser.join();
    asker.join();
    EXPECT_TRUE(answeredWhileReleasing) << "getIfPresent or get waited for the release's eviction";
    EXPECT_EQ(got.get(), oneMade) << "the retained resource, and no new one";
    EXPECT_EQ(cache.statistics().waits, 0U);
    EXPECT_EQ(cache.statistics().retainedHits, 2U);
    EXPECT_EQ(census.made, 2);
}

// Thread E evicts key 0, whose destructor asks for key 0 once thread G waits for that
// eviction. G waits with key 0 given back, so that the destructor finds the key free and is
// refused there, as a get from a resource's own destructor is; G then makes key 0 anew. A G
// that held the key while it waited would wait for the destructor, and it for G, for good.
TYPED_TEST(RetentionUnderThreads, GetWaitingForAnEvictionLeavesTheKeyToTheDestructor) {
    using Handle = typename TestFixture::Handle;
    using Cache = typename TestFixture::Cache;
    Census census;
    Cache* asked = nullptr;
    std::atomic<bool> firstOfKeyZero{true};
    Latch destroying(1);
    std::atomic<int> ownGetServed{-1};
    CountingListener::Counts heard;
    Cache cache(
        [&](int key) {
            if (key == 0 && firstOfKeyZero.exchange(false)) {
                return Handle(new Counted(census, key, [&] {
                    destroying.countDown();
                    while (asked->statistics().waits == 0) std::this_thread::yield();
                    ownGetServed = asked->get(0) ? 1 : 0;
                }));
            }
            return Handle(new Counted(census, key));
        },
        registry::RetentionLimits(1), CountingListener{&heard});
    asked = &cache;
    cache.get(0).reset();  // retained
    Latch evicted(1);
    std::thread evictor([&] {
        cache.get(1).reset();  // pushes 0 out
        evicted.countDown();
    });
    ASSERT_TRUE(destroying.waitFor());
    Latch answered(1);
    Handle got;
    std::thread asker([&] {
        got = cache.get(0);
        answered.countDown();
    });
    if (!evicted.waitFor() || !answered.waitFor()) {
        ADD_FAILURE() << "the get and the evicted resource's destructor wait for each other";
        std::abort();
    }
    evictor.join();
    asker.join();
    EXPECT_EQ(ownGetServed.load(), 0) << "the destructor's get for its own key must be refused";
    ASSERT_TRUE(got);
    EXPECT_EQ(census.made, 3) << "0, 1, and 0 anew once the eviction was over";
    EXPECT_EQ(census.mostAtOnce, 1);
    EXPECT_EQ(cache.statistics().waits, 1U);
}

// Weighs key 1's resource only once the test lets it, so that a release can be held while it
// hands that resource to the set.
struct HeldWeigher {
    static inline Latch* weighing = nullptr;
    static inline Latch* mayWeigh = nullptr;
    std::size_t operator()(const Counted& resource) const noexcept {
        if (resource.key == 1 && weighing != nullptr) {
            weighing->countDown();
            EXPECT_TRUE(mayWeigh->waitFor());
        }
        return 1;
    }
};

// While a release hands its resource to the set, the key's entry is still dying: another
// thread's get waits, then takes that very resource from the set. Had the entry gone first,
// the get would find neither, and make a second resource beside the one being kept.
TYPED_TEST(RetentionUnderThreads, GetDuringARetainedReleaseWaitsForTheSetToHaveIt) {
    using Handle = typename TestFixture::Handle;
    using Options =
        Extended<TypeParam, registry::RetainReleased<registry::LeastRecentlyReleased, HeldWeigher>,
                 registry::CountStatistics>;
    Census census;
    typename Options::template Cache<int, Counted> cache(
        [&](int key) { return Handle(new Counted(census, key)); }, registry::RetentionLimits(4));
    Handle one = cache.get(1);
    const Counted* const made = one.get();
    Latch weighing(1);
    Latch mayWeigh(1);
    HeldWeigher::weighing = &weighing;
    HeldWeigher::mayWeigh = &mayWeigh;
    std::thread releaser([&] { one.reset(); });
    ASSERT_TRUE(weighing.waitFor());
    // The releaser has read them; nothing weighed later holds on.
    HeldWeigher::weighing = nullptr;
    Latch answered(1);
    Handle got;
    std::thread asker([&] {
        got = cache.get(1);
        answered.countDown();
    });
    const bool answeredWhileHandingOver = answered.waitFor(std::chrono::milliseconds(200));
    mayWeigh.countDown();
    releaser.join();
    asker.join();
    HeldWeigher::mayWeigh = nullptr;
    EXPECT_FALSE(answeredWhileHandingOver) << "the get did not wait for the set to have the resource";
    EXPECT_EQ(got.get(), made) << "the kept resource, and no second one";
    EXPECT_EQ(census.mostAtOnce.load(), 1);
    EXPECT_EQ(cache.statistics().waits, 1U);
    EXPECT_EQ(cache.statistics().retainedHits, 1U);
}

// A key that counts its comparisons: a get that waits on a key being made compares it in its
// lookup and again, under its stripe's lock, right before it waits.
struct WatchedKey {
    int id;
};
std::atomic<int> comparisons{0};
bool operator==(const WatchedKey& left, const WatchedKey& right) {
    comparisons.fetch_add(1);
    return left.id == right.id;
}
std::size_t hash_value(const WatchedKey& key) {
    return static_cast<std::size_t>(key.id);
}

TYPED_TEST(RetentionUnderThreads, GetsThatWaitOnAKeyBeingMadeAreCounted) {
    using Options = Extended<TypeParam, registry::NoRetention, registry::CountStatistics>;
    using Handle = HandleOf<TypeParam, int>;
    Latch making(1);
    Latch mayFinish(1);
    typename Options::template Cache<WatchedKey, int> cache([&](const WatchedKey& key) {
        making.countDown();
        EXPECT_TRUE(mayFinish.waitFor());
        return Handle(new int(key.id));
    });
    Handle first;
    Handle second;
    std::thread maker([&] { first = cache.get(WatchedKey{7}); });
    ASSERT_TRUE(making.waitFor());
    comparisons = 0;
    std::thread waiter([&] { second = cache.get(WatchedKey{7}); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (comparisons < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    mayFinish.countDown();
    maker.join();
    waiter.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    const registry::CacheStatistics counted = cache.statistics();
    EXPECT_EQ(counted.waits, 1U);
    EXPECT_EQ(counted.misses, 1U);
    EXPECT_EQ(counted.hits, 1U) << "the waiter's get found the maker's resource";
    EXPECT_EQ(counted.factoryCalls, 1U);
}

// A thread-safe cache counts each thread's gets on a line of their own, one of 64 chosen by
// the order in which threads first count: 64 threads counting for the first time use every
// one of them, and the statistics must add up all their gets.
TYPED_TEST(RetentionUnderThreads, StatisticsCountTheGetsOfEveryThread) {
    using Options = Extended<TypeParam, registry::NoRetention, registry::CountStatistics>;
    using Handle = HandleOf<TypeParam, int>;
    constexpr int threads = 64;
    typename Options::template Cache<int, int> cache([](int key) { return Handle(new int(key)); });
    Latch start(threads);
    std::vector<std::thread> getters;
    getters.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        getters.emplace_back([&, t] {
            start.countDown();
            EXPECT_TRUE(start.waitFor());
            const Handle made = cache.get(t);
            EXPECT_EQ(cache.get(t), made);
        });
    }
    for (std::thread& getter : getters) getter.join();
    const registry::CacheStatistics counted = cache.statistics();
    EXPECT_EQ(counted.misses, static_cast<std::uint64_t>(threads));
    EXPECT_EQ(counted.hits, static_cast<std::uint64_t>(threads));
    EXPECT_EQ(counted.factoryCalls, static_cast<std::uint64_t>(threads));
}

}  // namespace
