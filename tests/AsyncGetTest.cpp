// The asynchronous gets of the thread-safe caches. An executor of the test's own queues the
// load tasks, so that a test decides when a load runs, on which thread, or that it never
// runs; threads are paced with latches. Every set runs plain and with retention, statistics
// and a listener on, so that one load per key and the counts are seen together. The batch
// gets and the stress test are in AsyncBatchTest.cpp, over the same fixture.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <registry/CountStatistics.hpp>
#include <registry/KeyHash.hpp>
#include <registry/LoadNotRun.hpp>
#include <registry/LoadTask.hpp>
#include <registry/Pending.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>
#include <registry/StillWanted.hpp>
#include <registry/Urgent.hpp>

#include "support/AsyncProbes.hpp"
#include "support/CacheOptions.hpp"
#include "support/Census.hpp"
#include "support/Latch.hpp"
#include "support/Spin.hpp"

namespace async_get {
namespace {

TYPED_TEST_SUITE(AsyncGetTest, AsyncSets, AsyncSetName);

TYPED_TEST(AsyncGetTest, AHitIsReadyAtOnceAndQueuesNothing) {
    auto cache = this->makeCache();
    const auto held = cache->get({1});
    auto pending = cache->getAsync(AsyncKey{1}, this->executor());
    EXPECT_TRUE(pending.ready());
    EXPECT_EQ(this->queue.size(), 0U);
    EXPECT_EQ(pending.get().get(), held.get());
    EXPECT_FALSE(pending.valid());
    EXPECT_EQ(this->calls[1], 1);
    if constexpr (TypeParam::retains) {
        EXPECT_EQ(cache->statistics().hits, 1U);
    }
}

// A retained resource is had at once, as a hit is, and is the retained one; nothing is queued.
TYPED_TEST(AsyncGetTest, ARetainedResourceIsReadyAtOnceAndQueuesNothing) {
    if constexpr (TypeParam::retains) {
        using Handle = typename TestFixture::Handle;
        auto cache = this->makeCache();
        const Texture* const made = cache->get({1}).get();
        ASSERT_EQ(cache->retainedCount(), 1U);
        auto pending = cache->getAsync(AsyncKey{1}, this->executor());
        EXPECT_TRUE(pending.ready());
        EXPECT_EQ(this->queue.size(), 0U);
        const Handle got = pending.get();
        EXPECT_EQ(got.get(), made);
        Handle called;
        cache->getAsync(AsyncKey{1}, this->executor(),
                        [&](const std::exception_ptr& error, const Handle& resource) {
                            EXPECT_FALSE(error);
                            called = resource;
                        });
        EXPECT_EQ(called, got) << "a hit now, answered in the call";
        EXPECT_EQ(this->calls[1], 1);
        const auto counted = cache->statistics();
        EXPECT_EQ(counted.retainedHits, 1U);
        EXPECT_EQ(counted.misses, 2U);
        EXPECT_EQ(counted.hits, 1U);
        EXPECT_EQ(cache->retainedCount(), 0U);
    }
}

// waitFor() says what ready() says once it returns, whatever the Pending holds.
// An urgent get that joins a load queued elsewhere has the load run on its own executor if
// that comes first, once; the copy left in the other queue does nothing. Dropping either
// copy leaves the load to the other. A get that is not urgent, or that joins a load under
// way, queues nothing of its own.
TYPED_TEST(AsyncGetTest, AnUrgentGetRunsTheQueuedLoadItJoinsWhereverItComesFirst) {
    enum class Then { urgentRunsFirst, urgentDropsItsCopy };
    for (const Then then : {Then::urgentRunsFirst, Then::urgentDropsItsCopy}) {
        SCOPED_TRACE(static_cast<int>(then));
        auto cache = this->makeCache();
        this->calls[1] = 0;
        TaskQueue frames;
        auto slow = cache->getAsync(AsyncKey{1}, this->executor());
        auto patient = cache->getAsync(AsyncKey{1}, QueueExecutor{&frames});
        EXPECT_EQ(frames.size(), 0U) << "a get that is not urgent waits where the load is queued";
        auto hurried = cache->getAsync(AsyncKey{1}, registry::urgent(QueueExecutor{&frames}));
        ASSERT_EQ(frames.size(), 1U) << "the urgent get hands the queued load to its own executor";
        if (then == Then::urgentRunsFirst) {
            EXPECT_EQ(frames.runAll(), 1);
            EXPECT_TRUE(hurried.ready());
            EXPECT_TRUE(slow.ready());
            EXPECT_EQ(this->queue.runAll(), 1) << "the copy left in the slow queue";
        } else {
            frames.dropAll();
            EXPECT_FALSE(hurried.ready()) << "a dropped copy does not end the load";
            EXPECT_EQ(this->queue.runAll(), 1);
        }
        EXPECT_EQ(this->calls[1], 1) << "one load, whichever queue reached it";
        const auto made = slow.get();
        ASSERT_TRUE(made);
        EXPECT_EQ(hurried.get(), made);
        EXPECT_EQ(patient.get(), made);
    }
}

// The two copies run at once, on two threads: the load runs once, and both gets have it.
TYPED_TEST(AsyncGetTest, TheUrgentCopyAndTheQueuedOneRacingRunTheLoadOnce) {
    auto cache = this->makeCache();
    if constexpr (TypeParam::retains) cache->setRetentionLimits(registry::RetentionLimits(0));
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        TaskQueue frames;
        auto slow = cache->getAsync(AsyncKey{3}, this->executor());
        auto hurried = cache->getAsync(AsyncKey{3}, registry::urgent(QueueExecutor{&frames}));
        std::atomic<int> stage{0};
        std::thread pool([&] {
            stage.store(1, std::memory_order_release);
            spinUntil([&] { return stage.load(std::memory_order_acquire) == 2; });
            this->queue.runAll();
        });
        spinUntil([&] { return stage.load(std::memory_order_acquire) == 1; });
        stage.store(2, std::memory_order_release);
        frames.runAll();
        pool.join();
        ASSERT_TRUE(slow.ready()) << "round " << round;
        ASSERT_TRUE(hurried.ready()) << "round " << round;
        EXPECT_EQ(slow.get(), hurried.get()) << "round " << round;
        ASSERT_EQ(this->calls[3], round + 1) << "one load a round";
    }
}

TYPED_TEST(AsyncGetTest, AnUrgentGetOfAFreeKeyLoadsOnItsOwnExecutor) {
    auto cache = this->makeCache();
    TaskQueue frames;
    auto hurried = cache->getAsync(AsyncKey{2}, registry::urgent(QueueExecutor{&frames}));
    EXPECT_EQ(this->queue.size(), 0U);
    EXPECT_EQ(frames.runAll(), 1);
    ASSERT_TRUE(hurried.ready());
    EXPECT_TRUE(hurried.get());
}

TYPED_TEST(AsyncGetTest, WaitingForAPendingTellsWhetherItIsReady) {
    using Pending = typename TestFixture::Pending;
    auto cache = this->makeCache();
    const auto held = cache->get({1});
    Pending none;
    Pending hit = cache->getAsync(AsyncKey{1}, this->executor());
    Pending taken = cache->getAsync(AsyncKey{1}, this->executor());
    taken.get();
    Pending dropped = cache->getAsync(AsyncKey{2}, this->executor());
    this->queue.dropAll();
    Pending stillQueued = cache->getAsync(AsyncKey{3}, this->executor());
    struct Case {
        const char* name;
        Pending* pending;
        bool ready;
    };
    for (const Case& each : {Case{"holding no request", &none, false}, Case{"a hit", &hit, true},
                             Case{"its result taken", &taken, false}, Case{"a dropped load", &dropped, true},
                             Case{"a queued load", &stillQueued, false}}) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(each.pending->ready(), each.ready);
        EXPECT_EQ(each.pending->waitFor(std::chrono::milliseconds(1)), each.ready);
    }
    EXPECT_EQ(this->queue.runAll(), 1);
    EXPECT_TRUE(stillQueued.waitFor(std::chrono::milliseconds(1)));
}

TYPED_TEST(AsyncGetTest, AMissLoadsOnceOnTheExecutorAndTheResourceStaysWeak) {
    auto cache = this->makeCache();
    auto first = cache->getAsync(AsyncKey{2}, this->executor());
    auto second = cache->getAsync(AsyncKey{2}, this->executor());
    EXPECT_FALSE(first.ready());
    EXPECT_EQ(this->calls[2], 0) << "the factory ran inside the asking call";
    EXPECT_EQ(this->queue.size(), 1U) << "the second get must join the first one's load";

    std::thread([this] { EXPECT_EQ(this->queue.runAll(), 1); }).join();
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    auto resource = first.get();
    ASSERT_TRUE(resource);
    EXPECT_EQ(second.get().get(), resource.get());
    EXPECT_EQ(this->calls[2], 1);
    EXPECT_EQ(resource.use_count(), 1) << "the cache holds the loaded resource strongly still";
    EXPECT_EQ(cache->get({2}).get(), resource.get());

    resource.reset();
    if constexpr (TypeParam::retains) {
        EXPECT_EQ(this->census.alive[2], 1) << "a retaining cache keeps the released resource";
        EXPECT_EQ(this->tally.created[2], 1);
        const auto counted = cache->statistics();
        EXPECT_EQ(counted.factoryCalls, 1U);
        EXPECT_EQ(counted.misses, 1U);
        EXPECT_EQ(counted.hits, 2U) << "the get that joined the load, and the get after it";
    } else {
        EXPECT_EQ(this->census.alive[2], 0) << "the last handle gone, the resource must die";
        EXPECT_EQ(cache->count(), 0);
    }
}

TYPED_TEST(AsyncGetTest, AGetMeanwhileWaitsForTheQueuedLoad) {
    auto cache = this->makeCache();
    auto pending = cache->getAsync(AsyncKey{3}, this->executor());
    // The get's lookup, then its claim's, which waits right after.
    Latch compared(2);
    comparisonsToWaitFor.store(&compared);
    typename TestFixture::Handle gotByGet;
    std::thread blocking([&] { gotByGet = cache->get({3}); });
    ASSERT_TRUE(compared.waitFor());
    comparisonsToWaitFor.store(nullptr);
    EXPECT_EQ(this->queue.runAll(), 1);
    blocking.join();
    const auto resource = pending.get();
    ASSERT_TRUE(resource);
    EXPECT_EQ(gotByGet.get(), resource.get());
    EXPECT_EQ(this->calls[3], 1);
}

TYPED_TEST(AsyncGetTest, AnAsynchronousGetJoinsTheLoadOfABlockingGet) {
    auto cache = this->makeCache();
    Gate making;
    this->whileMaking = [&](const AsyncKey&) { making.stop(); };
    typename TestFixture::Handle gotByGet;
    std::thread blocking([&] { gotByGet = cache->get({4}); });
    ASSERT_TRUE(making.reached());
    auto pending = cache->getAsync(AsyncKey{4}, this->executor());
    EXPECT_FALSE(pending.ready());
    EXPECT_EQ(this->queue.size(), 0U) << "a key being made must be joined, not loaded again";
    making.open();
    blocking.join();
    ASSERT_TRUE(pending.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(pending.get().get(), gotByGet.get());
    EXPECT_EQ(this->calls[4], 1);
    TestFixture::expectOneLoadJoinedOnce(*cache);
}

// Whoever starts the load, its outcome reaches every asynchronous waiter, and nothing stays.
TYPED_TEST(AsyncGetTest, AFailedLoadReachesEveryWaiterAndCachesNothing) {
    struct Case {
        const char* name;
        bool startedByGet;
        bool throws;
    };
    for (const Case& each :
         {Case{"asynchronous, throwing", false, true}, Case{"asynchronous, empty", false, false},
          Case{"blocking, throwing", true, true}, Case{"blocking, empty", true, false}}) {
        SCOPED_TRACE(each.name);
        auto cache = this->makeCache();
        this->calls[5] = 0;
        this->failing[5] = each.throws;
        this->makesNothing[5] = !each.throws;
        std::vector<typename TestFixture::Pending> waiters;
        if (each.startedByGet) {
            Gate making;
            this->whileMaking = [&](const AsyncKey&) { making.stop(); };
            std::thread blocking([&] {
                try {
                    EXPECT_FALSE(cache->get({5}));
                } catch (const std::runtime_error&) {
                    EXPECT_TRUE(each.throws);
                }
            });
            ASSERT_TRUE(making.reached());
            waiters.push_back(cache->getAsync(AsyncKey{5}, this->executor()));
            waiters.push_back(cache->getAsync(AsyncKey{5}, this->executor()));
            making.open();
            blocking.join();
            this->whileMaking = nullptr;
        } else {
            waiters.push_back(cache->getAsync(AsyncKey{5}, this->executor()));
            waiters.push_back(cache->getAsync(AsyncKey{5}, this->executor()));
            this->queue.runAll();
        }
        EXPECT_EQ(this->calls[5], 1);
        EXPECT_EQ(this->queue.size(), 0U) << "a waiter of a failed load must not load again";
        for (auto& waiter : waiters) {
            ASSERT_TRUE(waiter.ready());
            if (each.throws) {
                EXPECT_EQ(TestFixture::failureOf(waiter), "cannot load 5");
            } else {
                EXPECT_FALSE(waiter.get());
            }
        }
        EXPECT_EQ(cache->count(), 0);
        this->failing[5] = false;
        this->makesNothing[5] = false;
        auto again = cache->getAsync(AsyncKey{5}, this->executor());
        this->queue.runAll();
        EXPECT_TRUE(again.get()) << "the next get must run the factory anew";
        EXPECT_EQ(this->calls[5], 2);
    }
}

TYPED_TEST(AsyncGetTest, GivingUpBeforeTheFactoryStartsSparesItOnlyIfEveryWaiterGivesUp) {
    for (const bool bothGiveUp : {true, false}) {
        SCOPED_TRACE(bothGiveUp ? "both give up" : "one gives up");
        auto cache = this->makeCache();
        this->calls[6] = 0;
        auto first = cache->getAsync(AsyncKey{6}, this->executor());
        auto second = cache->getAsync(AsyncKey{6}, this->executor());
        first.giveUp();
        if (bothGiveUp) second = typename TestFixture::Pending();
        EXPECT_EQ(this->queue.runAll(), 1);
        EXPECT_EQ(this->calls[6], bothGiveUp ? 0 : 1);
        if (!bothGiveUp) {
            EXPECT_TRUE(second.get());
        }
        // The key is free again either way.
        EXPECT_TRUE(cache->get({6}));
        EXPECT_EQ(this->calls[6], bothGiveUp ? 1 : TypeParam::retains ? 1 : 2);
    }
}

// A load whose waiters have all given up before its task runs gives the key back there and
// then: a get must not wait for a task that its own thread may be the one to run (a frame
// loop's queue). The task, when it runs, finds nothing to do, and leaves alone what was made
// of the key meanwhile, by a blocking get or by another load.
TYPED_TEST(AsyncGetTest, AKeyWhoseWaitersAllGaveUpIsFreeBeforeItsTaskRuns) {
    using Handle = typename TestFixture::Handle;
    struct Case {
        const char* name;
        bool ownGivesUpLast;
        bool thenAnotherLoad;
    };
    for (const Case& each : {Case{"the load's own waiter last, then a get", true, false},
                             Case{"a joined waiter last, then a get", false, false},
                             Case{"the load's own waiter last, then another load", true, true}}) {
        SCOPED_TRACE(each.name);
        auto cache = this->makeCache();
        this->calls[8] = 0;
        auto own = cache->getAsync(AsyncKey{8}, this->executor());
        auto joined = cache->getAsync(AsyncKey{8}, this->executor());
        (each.ownGivesUpLast ? joined : own).giveUp();
        (each.ownGivesUpLast ? own : joined).giveUp();
        Handle made;
        if (each.thenAnotherLoad) {
            auto again = cache->getAsync(AsyncKey{8}, this->executor());
            EXPECT_EQ(this->queue.runAll(), 2);
            made = again.get();
        } else {
            Latch got(1);
            std::thread getter([&] {
                made = cache->get({8});
                got.countDown();
            });
            const bool atOnce = got.waitFor(std::chrono::seconds(5));
            // Lets a get that waits for the task go, so that the test ends.
            if (!atOnce) this->queue.runAll();
            getter.join();
            EXPECT_TRUE(atOnce) << "the get waited for a load that nobody wants";
            EXPECT_EQ(this->queue.runAll(), atOnce ? 1 : 0);
        }
        ASSERT_TRUE(made);
        EXPECT_EQ(this->calls[8], 1) << "the abandoned load must find nothing to do";
        EXPECT_EQ(cache->get({8}), made) << "the abandoned load must leave the key's new resource be";
        EXPECT_EQ(cache->count(), 1);
    }
}

// A blocking get already waiting on a reservation whose load has not begun is let go as soon
// as every waiter of that load gives up, not when its task runs. The get's second comparison
// of the key is made under the key's stripe mutex, which it holds until it waits: once it has
// made it, the waiters' giving up meets the get waiting.
TYPED_TEST(AsyncGetTest, AGetWaitingOnALoadThatNobodyWantsGoesOnOnceItsWaitersGiveUp) {
    using Handle = typename TestFixture::Handle;
    auto cache = this->makeCache();
    this->calls[9] = 0;
    auto pending = cache->getAsync(AsyncKey{9}, this->executor());
    Latch compared(2);
    comparisonsToWaitFor.store(&compared);
    Handle made;
    Latch got(1);
    std::thread getter([&] {
        made = cache->get({9});
        got.countDown();
    });
    const bool waiting = compared.waitFor(std::chrono::seconds(5));
    comparisonsToWaitFor.store(nullptr);
    pending.giveUp();
    const bool atOnce = got.waitFor(std::chrono::seconds(5));
    // Lets a get that waits for the task go, so that the test ends.
    if (!atOnce) this->queue.runAll();
    getter.join();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(atOnce) << "the waiting get was not told that the key is free";
    ASSERT_TRUE(made);
    EXPECT_EQ(this->calls[9], 1);
    EXPECT_EQ(this->queue.runAll(), atOnce ? 1 : 0);
    EXPECT_EQ(cache->get({9}), made);
}

// A waiter that gave up before its load published is handed nothing, and so counts no hit;
// one that joined the load counts a wait either way.
TYPED_TEST(AsyncGetTest, AWaiterThatGaveUpCountsNoHit) {
    if constexpr (TypeParam::retains) {
        struct Case {
            bool ownGivesUp;
            bool joinedGivesUp;
            std::uint64_t hits;
        };
        for (const Case& each : {Case{false, true, 0}, Case{true, false, 1}, Case{false, false, 1}}) {
            SCOPED_TRACE(::testing::Message() << "own gives up: " << each.ownGivesUp
                                              << ", joined gives up: " << each.joinedGivesUp);
            auto cache = this->makeCache();
            Gate making;
            this->whileMaking = [&](const AsyncKey&) { making.stop(); };
            auto own = cache->getAsync(AsyncKey{10}, this->executor());
            auto joined = cache->getAsync(AsyncKey{10}, this->executor());
            std::thread loader([this] { this->queue.runAll(); });
            ASSERT_TRUE(making.reached());
            if (each.ownGivesUp) own.giveUp();
            if (each.joinedGivesUp) joined.giveUp();
            making.open();
            loader.join();
            const registry::CacheStatistics counted = cache->statistics();
            EXPECT_EQ(counted.hits, each.hits);
            EXPECT_EQ(counted.waits, 1U);
            EXPECT_EQ(counted.misses, 1U);
        }
    }
}

TYPED_TEST(AsyncGetTest, ALoadWhoseWaitersGaveUpAfterItStartedReleasesWhatItMade) {
    auto cache = this->makeCache();
    Gate making;
    this->whileMaking = [&](const AsyncKey&) { making.stop(); };
    auto pending = cache->getAsync(AsyncKey{7}, this->executor());
    std::thread loader([this] { this->queue.runAll(); });
    ASSERT_TRUE(making.reached());
    pending.giveUp();
    making.open();
    loader.join();
    EXPECT_EQ(this->calls[7], 1) << "a factory that has started runs to its end";
    if constexpr (TypeParam::retains) {
        EXPECT_EQ(this->census.alive[7], 1) << "released, the resource must be retained";
        EXPECT_EQ(cache->retainedCount(), 1U);
        EXPECT_EQ(this->tally.created[7], 1);
        EXPECT_EQ(this->tally.died[7], 0);
    } else {
        EXPECT_EQ(this->census.alive[7], 0) << "nobody holds it: the resource must die at once";
        EXPECT_EQ(cache->count(), 0);
    }
}

// A factory may ask whether anybody still waits for what it makes: true in a get's own
// factory, and in a load until its last asynchronous waiter gives up.
TYPED_TEST(AsyncGetTest, AFactoryMayAskWhetherItsLoadIsStillWanted) {
    auto cache = this->makeCache();
    std::vector<bool> wanted;
    Latch asked(1);
    Latch gaveUp(1);
    this->whileMaking = [&](const AsyncKey& key) {
        wanted.push_back(registry::stillWanted());
        if (key.id != 6) return;
        asked.countDown();
        EXPECT_TRUE(gaveUp.waitFor());
        wanted.push_back(registry::stillWanted());
    };
    EXPECT_TRUE(cache->get({5}));
    auto pending = cache->getAsync(AsyncKey{6}, this->executor());
    auto other = cache->getAsync(AsyncKey{6}, this->executor());
    std::thread loader([this] { this->queue.runAll(); });
    ASSERT_TRUE(asked.waitFor());
    pending.giveUp();
    const bool oneLeft = registry::stillWanted();
    other.giveUp();
    gaveUp.countDown();
    loader.join();
    EXPECT_TRUE(oneLeft) << "outside a load, always";
    EXPECT_EQ(wanted, (std::vector<bool>{true, true, false}));
}

// A blocking get or batch inside a load's factory is wanted by its caller, whatever the
// load's own waiters do; once it returns, the load's answer is the load's again.
TYPED_TEST(AsyncGetTest, ABlockingGetInsideALoadIsWantedAndTheLoadsAnswerComesBack) {
    auto cache = this->makeCache();
    std::vector<bool> wanted;
    typename TestFixture::Pending pending;
    this->whileMaking = [&](const AsyncKey& key) {
        wanted.push_back(registry::stillWanted());
        if (key.id != 3) return;
        pending.giveUp();
        wanted.push_back(registry::stillWanted());
        EXPECT_TRUE(cache->get({4}));
        wanted.push_back(registry::stillWanted());
        const std::vector<AsyncKey> batch{{5}};
        const auto made = cache->getAll(batch, [&](const std::vector<AsyncKey>& needed) {
            wanted.push_back(registry::stillWanted());
            return std::vector<typename TestFixture::Handle>{
                typename TestFixture::Handle(new Texture(this->census, needed.front().id))};
        });
        EXPECT_TRUE(made.front());
        wanted.push_back(registry::stillWanted());
    };
    pending = cache->getAsync(AsyncKey{3}, this->executor());
    EXPECT_EQ(this->queue.runAll(), 1);
    // The load, given up; the get's factory; the load; the bulk factory; the load.
    EXPECT_EQ(wanted, (std::vector<bool>{true, false, true, false, true, false}));
}

// A task dropped unrun, or refused by its executor, fails its waiters and gives the key back.
TYPED_TEST(AsyncGetTest, ATaskThatNeverRunsFailsItsWaitersAndGivesTheKeyBack) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the executor throws" : "the executor drops it");
        auto cache = this->makeCache();
        this->calls[0] = 0;
        TaskQueue other;
        if (refused) other.refuse();
        const QueueExecutor executor{refused ? &other : &this->queue};
        auto first = cache->getAsync(AsyncKey{0}, executor);
        auto second = cache->getAsync(AsyncKey{0}, executor);
        this->queue.dropAll();
        ASSERT_TRUE(first.ready());
        ASSERT_TRUE(second.ready());
        const std::string expected =
            refused ? "the queue is closed"
                    : registry::LoadNotRun(registry::LoadNotRun::Reason::executorDropped).what();
        EXPECT_EQ(TestFixture::failureOf(first), expected);
        EXPECT_EQ(TestFixture::failureOf(second), expected);
        EXPECT_EQ(this->calls[0], 0);
        EXPECT_TRUE(cache->get({0})) << "the key must be free again";
    }
}

TYPED_TEST(AsyncGetTest, AFactoryAskingForItsOwnKeyIsRefusedAtOnce) {
    auto cache = this->makeCache();
    bool readyAtOnce = false;
    bool empty = false;
    this->whileMaking = [&](const AsyncKey& key) {
        auto nested = cache->getAsync(key, this->executor());
        readyAtOnce = nested.ready();
        empty = readyAtOnce && !nested.get();
    };
    auto pending = cache->getAsync(AsyncKey{1}, this->executor());
    EXPECT_EQ(this->queue.runAll(), 1);
    EXPECT_TRUE(readyAtOnce) << "waiting there would wait for itself";
    EXPECT_TRUE(empty);
    EXPECT_TRUE(pending.get());
}

// An asynchronous get from the destructor of its key's own resource, as the retention set
// evicts it, completes at once with an empty handle, as a get there is refused, whatever
// evicts it; nothing is queued.
TYPED_TEST(AsyncGetTest, AnAsynchronousGetFromAnEvictedResourcesOwnDestructorIsRefusedAtOnce) {
    if constexpr (TypeParam::retains) {
        using Cache = typename TestFixture::Cache;
        using Handle = typename TestFixture::Handle;
        struct Case {
            const char* name;
            std::function<void(Cache&)> evict;
        };
        const std::vector<Case> cases{
            {"cleared", [](Cache& cache) { cache.clearRetained(); }},
            {"new limits", [](Cache& cache) { cache.setRetentionLimits(registry::RetentionLimits(0)); }},
            {"the bounds", [](Cache& cache) {
                 for (int key = 20; key < 24; ++key) cache.get({key});
             }}};
        for (const Case& each : cases) {
            SCOPED_TRACE(each.name);
            auto cache = this->makeCache();
            bool pendingRefused = false;
            bool callbackRefused = false;
            this->dying[9] = [&] {
                auto nested = cache->getAsync(AsyncKey{9}, this->executor());
                pendingRefused = nested.ready() && !nested.get();
                cache->getAsync(AsyncKey{9}, this->executor(),
                                [&](const std::exception_ptr& error, const Handle& resource) {
                                    callbackRefused = !error && !resource;
                                });
            };
            cache->get({9});
            ASSERT_EQ(cache->retainedCount(), 1U);
            each.evict(*cache);
            EXPECT_EQ(this->census.alive[9], 0) << "the eviction must have destroyed it";
            EXPECT_TRUE(pendingRefused);
            EXPECT_TRUE(callbackRefused);
            EXPECT_EQ(this->queue.size(), 0U) << "nothing may be loaded for a key being destroyed here";
            this->dying[9] = nullptr;
        }
    }
}

// A get for a key whose resource is being destroyed on another thread looks again once it
// has died, on the executor, and loads anew.
TYPED_TEST(AsyncGetTest, AGetForADyingKeyLoadsAgainOnceTheResourceHasDied) {
    auto cache = this->makeCache();
    Gate dying;
    std::thread releaser = this->releaseStoppingInDeath(*cache, 2, dying);
    ASSERT_TRUE(dying.reached());
    auto pending = cache->getAsync(AsyncKey{2}, this->executor());
    EXPECT_FALSE(pending.ready());
    EXPECT_EQ(this->queue.size(), 0U) << "a dying key must be waited on, not loaded";
    dying.open();
    releaser.join();
    EXPECT_EQ(this->queue.runAll(), 1) << "the waiter must look again on its executor";
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(this->calls[2], 2);
    EXPECT_LE(this->census.mostAtOnce, 1);
}

// That new look, never run: dropped by its executor, or refused by it, it fails the waiter as
// a load that never runs does, and the key is free.
TYPED_TEST(AsyncGetTest, AWaiterOnADyingKeyWhoseNewLookNeverRunsFails) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the executor throws" : "the executor drops it");
        auto cache = this->makeCache();
        this->calls[2] = 0;
        Gate dying;
        std::thread releaser = this->releaseStoppingInDeath(*cache, 2, dying);
        ASSERT_TRUE(dying.reached());
        TaskQueue looks;
        auto pending = cache->getAsync(AsyncKey{2}, QueueExecutor{&looks});
        if (refused) looks.refuse();
        dying.open();
        releaser.join();
        if (!refused) {
            EXPECT_EQ(looks.size(), 1U) << "the waiter must look again on its executor";
            looks.dropAll();
        }
        ASSERT_TRUE(pending.ready()) << "the waiter was left waiting for a look that will never run";
        const std::string expected =
            refused ? "the queue is closed"
                    : registry::LoadNotRun(registry::LoadNotRun::Reason::executorDropped).what();
        EXPECT_EQ(TestFixture::failureOf(pending), expected);
        EXPECT_EQ(this->calls[2], 1);
        EXPECT_TRUE(cache->get({2})) << "the key must be free again";
    }
}

// Two keys of one stripe of either store, which has 64 stripes chosen by the key's hash.
std::pair<int, int> stripeMates() {
    for (int first = 0; first < keyCount; ++first)
        for (int second = first + 1; second < keyCount; ++second)
            if (registry::KeyHash()(AsyncKey{first}) % 64 == registry::KeyHash()(AsyncKey{second}) % 64)
                return {first, second};
    return {-1, -1};
}

// A key's waiters are told of its own load alone, whichever keys share its stripe.
TYPED_TEST(AsyncGetTest, EveryKeyGetsItsOwnResource) {
    ASSERT_NE(stripeMates().first, -1) << "the test needs two keys of one stripe";
    auto cache = this->makeCache();
    std::vector<typename TestFixture::Pending> pending;
    pending.reserve(keyCount);
    for (int key = 0; key < keyCount; ++key)
        pending.push_back(cache->getAsync(AsyncKey{key}, this->executor()));
    EXPECT_EQ(this->queue.runAll(), keyCount);
    for (int key = 0; key < keyCount; ++key) {
        const auto resource = pending[static_cast<std::size_t>(key)].get();
        ASSERT_TRUE(resource) << key;
        EXPECT_EQ(resource->key, key);
        EXPECT_EQ(this->calls[key], 1) << key;
    }
}

// A completion runs with no lock of the store held: a callback may have the cache used for
// another key, even one of its own key's stripe, whatever ended the load. The callback waits
// for another thread's get, which a lock held across it would hold up until it returned.
TYPED_TEST(AsyncGetTest, ACallbackRunsWithNoLockOfTheStoreHeld) {
    // Named apart, not bound: a lambda may not capture a structured binding in C++17.
    const std::pair<int, int> mates = stripeMates();
    const int asked = mates.first;
    const int mate = mates.second;
    ASSERT_NE(asked, -1) << "the test needs two keys of one stripe";
    struct Case {
        const char* name;
        bool throws;
        bool makesNothing;
    };
    for (const Case& each :
         {Case{"made", false, false}, Case{"failed", true, false}, Case{"made nothing", false, true}}) {
        SCOPED_TRACE(each.name);
        auto cache = this->makeCache();
        this->failing[asked] = each.throws;
        this->makesNothing[asked] = each.makesNothing;
        Latch nestedAsked(1);
        bool inTime = false;
        typename TestFixture::Pending nested;
        std::thread other;
        cache->getAsync(
            AsyncKey{asked}, this->executor(),
            [&](const std::exception_ptr& /*error*/, const typename TestFixture::Handle& /*found*/) {
                other = std::thread([&] {
                    nested = cache->getAsync(AsyncKey{mate}, this->executor());
                    nestedAsked.countDown();
                });
                inTime = nestedAsked.waitFor(std::chrono::seconds(5));
            });
        std::thread([this] { this->queue.runAll(); }).join();
        ASSERT_TRUE(other.joinable()) << "the callback did not run";
        other.join();
        EXPECT_TRUE(inTime) << "a get on the callback's stripe waited for the callback to return";
        this->queue.runAll();
        EXPECT_TRUE(nested.get());
        this->failing[asked] = false;
        this->makesNothing[asked] = false;
    }
}

// A waiter on a dying key, once the resource has died: one that gave up looks no further;
// one whose new look finds the resource that a get made meanwhile takes it, as a hit.
TYPED_TEST(AsyncGetTest, AWaiterOnADyingKeyOnceTheResourceHasDied) {
    for (const bool givesUp : {true, false}) {
        SCOPED_TRACE(givesUp ? "gave up" : "made meanwhile");
        auto cache = this->makeCache();
        this->calls[2] = 0;
        if constexpr (TypeParam::retains) cache->setRetentionLimits(registry::RetentionLimits(0));
        Latch dying(1);
        Latch finish(1);
        this->dying[2] = [&] {
            dying.countDown();
            EXPECT_TRUE(finish.waitFor());
        };
        auto resource = cache->get({2});
        this->dying[2] = nullptr;
        std::thread releaser([&] { resource.reset(); });
        ASSERT_TRUE(dying.waitFor());
        auto pending = cache->getAsync(AsyncKey{2}, this->executor());
        if (givesUp) pending.giveUp();
        finish.countDown();
        releaser.join();
        if (givesUp) {
            EXPECT_EQ(this->queue.size(), 0U) << "nobody would take what a new look found";
            EXPECT_EQ(this->calls[2], 1);
            continue;
        }
        const auto made = cache->get({2});
        EXPECT_EQ(this->queue.runAll(), 1);
        EXPECT_EQ(pending.get().get(), made.get());
        EXPECT_EQ(this->calls[2], 2);
        if constexpr (TypeParam::retains) {
            const auto counted = cache->statistics();
            EXPECT_EQ(counted.misses, 2U);
            EXPECT_EQ(counted.waits, 1U);
            EXPECT_EQ(counted.hits, 1U) << "the waiter's new look found the resource";
        }
    }
}

// A frame loop that asks ready() and takes the resource at once gets it whole, however close
// behind the load's end it asks. ThreadSanitizer sees a take that could read the result before
// the load wrote it. (No load throws here: the standard library's count of an exception's
// holders is hidden from ThreadSanitizer, which would see the load's thread free it.)
TYPED_TEST(AsyncGetTest, ATakeRightAfterReadyGetsTheWholeResult) {
    auto cache = this->makeCache();
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        while (!stop) {
            if (this->queue.runAll() == 0) std::this_thread::yield();
        }
    });
    for (int round = 0; round < 400; ++round) {
        auto pending = cache->getAsync(AsyncKey{round % keyCount}, this->executor());
        while (!pending.ready()) std::this_thread::yield();
        EXPECT_TRUE(pending.get()) << round;
    }
    stop = true;
    loader.join();
}

TYPED_TEST(AsyncGetTest, ACallbackRunsOnceWithTheResultInTheCallOnAHitOnly) {
    auto cache = this->makeCache();
    const auto held = cache->get({3});
    int hits = 0;
    cache->getAsync(AsyncKey{3}, this->executor(),
                    [&](const std::exception_ptr& error, const typename TestFixture::Handle& found) {
                        EXPECT_FALSE(error);
                        EXPECT_EQ(found.get(), held.get());
                        ++hits;
                    });
    EXPECT_EQ(hits, 1);

    std::vector<std::string> outcomes;
    this->failing[4] = true;
    for (int key : {4, 5}) {
        cache->getAsync(
            AsyncKey{key}, this->executor(),
            [&outcomes](const std::exception_ptr& error, const typename TestFixture::Handle& found) {
                try {
                    if (error) std::rethrow_exception(error);
                    outcomes.emplace_back(found ? "made" : "empty");
                } catch (const std::runtime_error& failure) {
                    outcomes.emplace_back(failure.what());
                }
            });
    }
    EXPECT_TRUE(outcomes.empty()) << "a miss must complete on the executor";
    EXPECT_EQ(this->queue.runAll(), 2);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"cannot load 4", "made"}));
}

// The cache's end: a queued load fails with LoadNotRun once it runs, and so does a waiter
// that looks again after the end; a running load finishes first, and its resource outlives
// the cache.
TYPED_TEST(AsyncGetTest, TheCacheEndingFailsQueuedWorkAndWaitsForRunningLoads) {
    auto cache = this->makeCache();
    auto queued = cache->getAsync(AsyncKey{1}, this->executor());

    TaskQueue running;
    Gate making;
    std::atomic<bool> ended{false};
    std::atomic<bool> endedBeforeTheFactoryReturned{false};
    this->whileMaking = [&](const AsyncKey& key) {
        if (key.id != 2) return;
        making.stop();
        endedBeforeTheFactoryReturned = ended.load();
    };
    auto loading = cache->getAsync(AsyncKey{2}, QueueExecutor{&running});
    std::thread loader([&] { running.runAll(); });
    ASSERT_TRUE(making.reached());

    // A resource dying on another thread as the cache ends, with a waiter on its key.
    Gate dying;
    this->dying[3] = [&] { dying.stop(); };
    auto resource = cache->get({3});
    if constexpr (TypeParam::retains) cache->setRetentionLimits(registry::RetentionLimits(0));
    std::thread releaser([&] { resource.reset(); });
    ASSERT_TRUE(dying.reached());
    auto lookingAgain = cache->getAsync(AsyncKey{3}, this->executor());

    std::thread ender([&] {
        cache.reset();
        ended = true;
    });
    making.open();
    ender.join();
    loader.join();
    dying.open();
    releaser.join();
    EXPECT_FALSE(endedBeforeTheFactoryReturned) << "the cache ended under a running factory";

    EXPECT_EQ(this->queue.runAll(), 2);
    const std::string ended_ = registry::LoadNotRun(registry::LoadNotRun::Reason::cacheEnded).what();
    EXPECT_EQ(TestFixture::failureOf(queued), ended_);
    EXPECT_EQ(TestFixture::failureOf(lookingAgain), ended_);
    auto outlived = loading.get();
    ASSERT_TRUE(outlived);
    EXPECT_EQ(this->census.alive[2], 1);
    outlived.reset();
    EXPECT_EQ(this->census.alive[2], 0);
}

// The work behind a task of the test's own, which counts its runs.
class CountedWork final : public registry::detail::TaskWork {
public:
    explicit CountedWork(std::atomic<int>& counted) : runs(counted) {}
    ~CountedWork() override { static_cast<void>(claimUnrun()); }
    CountedWork(const CountedWork&) = delete;
    CountedWork& operator=(const CountedWork&) = delete;

private:
    void run() noexcept override { ++runs; }
    std::atomic<int>& runs;
};

// Two copies of one task, each called on a thread of its own at the same moment, as two
// executors that were both handed it might: the work runs once. What could run it twice is a
// few instructions wide, so the threads are let go together, spinning on the round's number,
// round after round, each then calling its copies of the round's tasks in the same order; how
// soon a thread sees the round begin depends on where it runs, so each one's start moves a
// little against the other's from round to round.
TEST(LoadTaskTest, CopiesCalledAtOnceOnTwoThreadsRunTheWorkOnce) {
    Rounds rounds(4000, std::chrono::seconds(3));
    constexpr std::size_t tasks = 16;
    // How far, in steps of four spins, either thread's start moves against the other's.
    constexpr int offsets = 64;
    std::atomic<int> runs[tasks] = {};
    std::atomic<int> called{0};
    std::vector<registry::LoadTask> copies[2];
    auto caller = [&](std::size_t copy) {
        for (int each = 1; rounds.await(each); ++each) {
            const int ahead = each % (2 * offsets + 1) - offsets;
            spinFor(4 * (copy == 0 ? ahead : -ahead));
            for (const registry::LoadTask& task : copies[copy]) task();
            called.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread callers[2] = {std::thread(caller, 0), std::thread(caller, 1)};
    int ranTwice = 0;
    int neverRan = 0;
    for (;;) {
        copies[0].clear();
        for (auto& counted : runs) {
            counted = 0;
            copies[0].emplace_back(std::make_shared<CountedWork>(counted));
        }
        copies[1] = copies[0];
        const int each = rounds.next();
        if (each == 0) break;
        spinUntil([&] { return called.load(std::memory_order_acquire) == 2 * each; });
        for (const auto& counted : runs) {
            if (counted > 1) ++ranTwice;
            if (counted == 0) ++neverRan;
        }
    }
    for (auto& thread : callers) thread.join();
    EXPECT_EQ(ranTwice, 0) << "tasks, of " << rounds.run() * static_cast<int>(tasks)
                           << ", whose work both copies ran";
    EXPECT_EQ(neverRan, 0);
}

}  // namespace
}  // namespace async_get
