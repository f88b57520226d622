// The batch gets of the thread-safe caches, over the asynchronous gets' fixture: hits served
// and the rest made in one call, keys left out, a throwing bulk factory, a key another get
// is making. Then the stress test, which mixes every kind of get, give-ups and throwing
// factories over a few keys, and checks that no key ever has two live resources.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/range/adaptor/transformed.hpp>

#include <registry/LoadNotRun.hpp>
#include <registry/Pending.hpp>
#include <registry/Urgent.hpp>

#include "support/AsyncProbes.hpp"
#include "support/CacheOptions.hpp"
#include "support/Latch.hpp"

namespace async_get {
namespace {

template <class Set>
class BatchGetTest : public AsyncGetTest<Set> {
protected:
    using Handle = typename AsyncGetTest<Set>::Handle;

    // A bulk factory that records the keys of each call.
    auto bulk() {
        return [this](const std::vector<AsyncKey>& needed) {
            std::vector<int> asked;
            std::vector<Handle> made;
            for (const AsyncKey& key : needed) {
                asked.push_back(key.id);
                if (whileBulk) whileBulk(key);
                made.push_back(leftOut == key.id ? Handle() : Handle(new Texture(this->census, key.id)));
            }
            {
                const std::lock_guard<std::mutex> lock(bulkMutex);
                bulkCalls.push_back(asked);
            }
            if (bulkThrows) throw std::runtime_error("the bulk load failed");
            if (shortBy > 0) made.resize(made.size() - static_cast<std::size_t>(shortBy));
            return made;
        };
    }

    // What a batch of keys 3, 1, 2, 3 got, key 1 `held` before it: one call of the bulk
    // factory for 3 and 2, the hit and the repeated key served, what it made published.
    template <class Cache, class Handles>
    void expectServedInOrder(Cache& cache, const Handles& got, const Handle& held) {
        ASSERT_EQ(got.size(), 4U);
        EXPECT_EQ(bulkCalls, (std::vector<std::vector<int>>{{3, 2}}))
            << "one call, with the missing keys alone, once each";
        EXPECT_EQ(got[1].get(), held.get());
        ASSERT_TRUE(got[0]);
        ASSERT_TRUE(got[2]);
        EXPECT_EQ(got[0]->key, 3);
        EXPECT_EQ(got[2]->key, 2);
        EXPECT_EQ(got[3].get(), got[0].get());
        EXPECT_EQ(cache.get({2}).get(), got[2].get()) << "what the batch made must be published";
        EXPECT_EQ(this->calls[2], 0);
    }

    std::mutex bulkMutex;
    std::vector<std::vector<int>> bulkCalls;
    std::function<void(const AsyncKey&)> whileBulk;
    int leftOut = -1;
    int shortBy = 0;
    bool bulkThrows = false;
};
TYPED_TEST_SUITE(BatchGetTest, AsyncSets, AsyncSetName);

TYPED_TEST(BatchGetTest, ServesHitsAndMakesTheRestInOneCallInTheKeysOrder) {
    auto cache = this->makeCache();
    const auto held = cache->get({1});
    const auto got = cache->getAll(std::vector<AsyncKey>{{3}, {1}, {2}, {3}}, this->bulk());
    this->expectServedInOrder(*cache, got, held);
    if constexpr (TypeParam::retains) {
        EXPECT_EQ(cache->statistics().factoryCalls, 2U) << "the first get's and the batch's";
        EXPECT_EQ(this->tally.created[2], 1);
    }

    const auto again = cache->getAll(std::vector<AsyncKey>{{2}, {3}}, this->bulk());
    EXPECT_EQ(this->bulkCalls.size(), 1U) << "hits alone must not call the bulk factory";
}

// A retained key is had at once, as a hit is: the bulk factory never sees it.
TYPED_TEST(BatchGetTest, RetainedKeysAreNotMadeAgain) {
    if constexpr (TypeParam::retains) {
        auto cache = this->makeCache();
        const Texture* const kept = cache->get({2}).get();
        ASSERT_EQ(cache->retainedCount(), 1U);
        const auto got = cache->getAll(std::vector<AsyncKey>{{3}, {2}, {2}}, this->bulk());
        EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{3}}));
        ASSERT_EQ(got.size(), 3U);
        EXPECT_EQ(got[1].get(), kept);
        EXPECT_EQ(got[2].get(), kept);
        EXPECT_EQ(cache->retainedCount(), 0U);
        EXPECT_EQ(cache->statistics().retainedHits, 1U);
    }
}

TYPED_TEST(BatchGetTest, KeysThatTheRangeMakesAsItIsReadLiveAsLongAsTheBatch) {
    auto cache = this->makeCache();
    const std::vector<int> ids{3, 1, 2, 3};
    const auto keys = boost::adaptors::transform(ids, [](int id) { return AsyncKey{id}; });
    const auto got = cache->getAll(keys, this->bulk());
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{3, 1, 2}}));
    ASSERT_EQ(got.size(), ids.size());
    for (std::size_t slot = 0; slot < ids.size(); ++slot) {
        ASSERT_TRUE(got[slot]);
        EXPECT_EQ(got[slot]->key, ids[slot]);
    }
    EXPECT_EQ(got[3].get(), got[0].get());
}

TYPED_TEST(BatchGetTest, KeysLeftOutGetEmptyHandlesAndStayFree) {
    struct Case {
        const char* name;
        int leftOut;
        int shortBy;
    };
    for (const Case& each : {Case{"an empty handle", 2, 0}, Case{"past the end", -1, 1}}) {
        SCOPED_TRACE(each.name);
        auto cache = this->makeCache();
        this->leftOut = each.leftOut;
        this->shortBy = each.shortBy;
        const auto got = cache->getAll(std::vector<AsyncKey>{{1}, {2}}, this->bulk());
        EXPECT_TRUE(got[0]);
        EXPECT_FALSE(got[1]);
        this->leftOut = -1;
        this->shortBy = 0;
        EXPECT_TRUE(cache->get({2})) << "a key left out must be given back";
        if constexpr (TypeParam::retains) {
            EXPECT_EQ(cache->statistics().factoryFailures, 1U);
        }
    }
}

// Each key the batch was making has a waiter of its own, and every one gets the exception.
TYPED_TEST(BatchGetTest, AThrowingBulkFactoryLeavesNoKeyReservedAndFailsItsAsynchronousWaiters) {
    auto cache = this->makeCache();
    this->bulkThrows = true;
    const std::vector<AsyncKey> keys{{4}, {5}, {6}};
    typename TestFixture::Pending joined[3];
    this->whileBulk = [&](const AsyncKey& key) {
        std::thread([&] { joined[key.id - 4] = cache->getAsync(key, this->executor()); }).join();
    };
    EXPECT_THROW(cache->getAll(keys, this->bulk()), std::runtime_error);
    for (const AsyncKey& key : keys) {
        SCOPED_TRACE(key.id);
        auto& waiter = joined[key.id - 4];
        ASSERT_TRUE(waiter.ready()) << "the waiter joined the batch's key";
        EXPECT_EQ(TestFixture::failureOf(waiter), "the bulk load failed");
    }
    EXPECT_EQ(this->queue.size(), 0U) << "a waiter of a failed batch must not load again";
    for (const AsyncKey& key : keys) {
        EXPECT_EQ(this->census.alive[key.id], 0);
        EXPECT_TRUE(cache->get(key));
    }
}

// An asynchronous get that joins a key the batch is making gets what the batch publishes,
// counted as a wait, then as a hit once it is handed the resource.
TYPED_TEST(BatchGetTest, AnAsynchronousGetJoiningABatchGetsWhatItPublishes) {
    auto cache = this->makeCache();
    typename TestFixture::Pending joined;
    this->whileBulk = [&](const AsyncKey& key) {
        std::thread([&] { joined = cache->getAsync(key, this->executor()); }).join();
    };
    const auto got = cache->getAll(std::vector<AsyncKey>{{4}}, this->bulk());
    ASSERT_TRUE(joined.ready()) << "the batch's publication must complete its waiter";
    EXPECT_EQ(this->queue.size(), 0U) << "a get that joined the batch must not load again";
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(joined.get().get(), got[0].get());
    TestFixture::expectOneLoadJoinedOnce(*cache);
}

// A key whose retained resource another thread is evicting as the batch looks at it: the
// batch gets it once its own keys are published and the eviction is over, from the cache's
// factory, as a get would.
TYPED_TEST(BatchGetTest, AKeyEvictedElsewhereMeanwhileIsGotOnceTheEvictionIsOver) {
    if constexpr (!TypeParam::retains) {
        GTEST_SKIP() << "only a retaining cache evicts";
    } else {
        auto cache = this->makeCache();
        Gate evicting;
        this->dying[3] = [&] { evicting.stop(); };
        cache->get({3}).reset();
        this->dying[3] = nullptr;
        ASSERT_EQ(cache->retainedCount(), 1U);
        std::thread evictor([&] { cache->clearRetained(); });
        ASSERT_TRUE(evicting.reached());
        // Called once the batch has looked at every key.
        this->whileBulk = [&](const AsyncKey&) { evicting.open(); };
        const auto got = cache->getAll(std::vector<AsyncKey>{{3}, {4}}, this->bulk());
        evictor.join();
        EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{4}}));
        ASSERT_TRUE(got[0]) << "the batch dropped the key evicted meanwhile";
        EXPECT_EQ(got[0]->key, 3);
        EXPECT_EQ(this->calls[3], 2) << "the first get's, and the one after the eviction";
        ASSERT_TRUE(got[1]);
        EXPECT_EQ(got[1]->key, 4);
        EXPECT_LE(this->census.mostAtOnce, 1);
    }
}

TYPED_TEST(BatchGetTest, JoinsAKeyAnotherGetIsMakingWithoutMakingItAgain) {
    auto cache = this->makeCache();
    Gate making;
    this->whileMaking = [&](const AsyncKey&) { making.stop(); };
    typename TestFixture::Handle gotByGet;
    std::thread blocking([&] { gotByGet = cache->get({6}); });
    ASSERT_TRUE(making.reached());
    std::vector<typename TestFixture::Handle> got;
    std::thread batch([&] { got = cache->getAll(std::vector<AsyncKey>{{6}, {7}}, this->bulk()); });
    // The batch publishes its own key before it waits for the joined one.
    typename TestFixture::Handle seven;
    while (!seven) seven = cache->getIfPresent({7});
    making.open();
    blocking.join();
    batch.join();
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{7}}));
    EXPECT_EQ(this->calls[6], 1);
    EXPECT_EQ(got[0].get(), gotByGet.get());
    EXPECT_EQ(got[1].get(), seven.get());
}

// The asynchronous batch: what getAll does, with the bulk factory's call on the executor.
template <class Set>
class AsyncBatchTest : public BatchGetTest<Set> {
protected:
    using Handles = std::vector<typename BatchGetTest<Set>::Handle>;
    using Pending = registry::Pending<Handles>;
};
TYPED_TEST_SUITE(AsyncBatchTest, AsyncSets, AsyncSetName);

// Both forms: a Pending, and a callback.
TYPED_TEST(AsyncBatchTest, MakesTheMissingKeysInOneCallOnTheExecutorNeverInTheCall) {
    using Handles = typename TestFixture::Handles;
    for (const bool withCallback : {false, true}) {
        SCOPED_TRACE(withCallback ? "callback" : "Pending");
        auto cache = this->makeCache();
        this->bulkCalls.clear();
        const auto held = cache->get({1});
        const std::vector<AsyncKey> keys{{3}, {1}, {2}, {3}};
        typename TestFixture::Pending pending;
        Handles called;
        int calls = 0;
        if (withCallback) {
            cache->getAllAsync(keys, this->bulk(), this->executor(),
                               [&](const std::exception_ptr& error, Handles got) {
                                   EXPECT_FALSE(error);
                                   called = std::move(got);
                                   ++calls;
                               });
        } else {
            pending = cache->getAllAsync(keys, this->bulk(), this->executor());
            EXPECT_FALSE(pending.ready());
        }
        EXPECT_TRUE(this->bulkCalls.empty()) << "the bulk factory must not run in the call";
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(this->queue.runAll(), 1) << "one task for the whole batch";
        ASSERT_TRUE(withCallback ? calls == 1 : pending.ready()) << "the batch must be complete";
        const Handles got = withCallback ? called : pending.get();
        EXPECT_EQ(calls, withCallback ? 1 : 0);
        this->expectServedInOrder(*cache, got, held);
    }
}

TYPED_TEST(AsyncBatchTest, ABatchOfHitsIsReadyAtOnce) {
    auto cache = this->makeCache();
    const auto first = cache->get({1});
    const auto second = cache->get({2});
    auto pending = cache->getAllAsync(std::vector<AsyncKey>{{2}, {1}}, this->bulk(), this->executor());
    ASSERT_TRUE(pending.ready());
    EXPECT_EQ(this->queue.size(), 0U);
    const auto got = pending.get();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], second);
    EXPECT_EQ(got[1], first);
}

// Single flight across both kinds: gets of the batch's keys meanwhile join it, and the
// batch joins a load under way instead of making its key.
TYPED_TEST(AsyncBatchTest, JoinsAndIsJoinedByTheOtherGetsOfItsKeys) {
    auto cache = this->makeCache();
    auto before = cache->getAsync({4}, this->executor());
    auto batch = cache->getAllAsync(std::vector<AsyncKey>{{4}, {5}}, this->bulk(), this->executor());
    auto after = cache->getAsync({5}, this->executor());
    EXPECT_FALSE(after.ready());
    this->queue.runAll();
    ASSERT_TRUE(batch.ready());
    const auto got = batch.get();
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{5}}))
        << "the key another get was making is joined";
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], before.get());
    EXPECT_EQ(got[1], after.get());
    EXPECT_EQ(this->calls[4], 1);
    EXPECT_EQ(this->calls[5], 0);
}

// Given up before its task runs, the batch frees its keys at once: a blocking get of one of
// them on this thread must not wait for the queued task. The bulk factory then runs for the
// keys another get still wants, and not at all if none.
TYPED_TEST(AsyncBatchTest, GivingUpBeforeTheBulkFactoryStartsSparesItAndFreesTheKeys) {
    auto cache = this->makeCache();
    auto spared = cache->getAllAsync(std::vector<AsyncKey>{{6}, {7}}, this->bulk(), this->executor());
    auto stillWanted = cache->getAllAsync(std::vector<AsyncKey>{{8}, {9}}, this->bulk(), this->executor());
    auto joined = cache->getAsync({9}, this->executor());
    spared.giveUp();
    stillWanted.giveUp();
    Latch made(1);
    std::thread getter([&] {
        EXPECT_TRUE(cache->get({6}));
        made.countDown();
    });
    const bool madeAtOnce = made.waitFor(std::chrono::seconds(10));
    this->queue.runAll();  // lets a get that waits for the queued task go on, if the key was kept
    getter.join();
    EXPECT_TRUE(madeAtOnce) << "a get waited for the task of a batch given up";
    EXPECT_EQ(this->calls[6], 1);
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{9}}))
        << "only the key that another get still waits for";
    ASSERT_TRUE(joined.ready());
    const auto nine = joined.get();
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->key, 9);
}

// The bulk factory's exception completes the batch and the asynchronous waiters of the keys
// it was making, and leaves no key reserved; so do the executor dropping the task and the
// cache ending before it runs.
TYPED_TEST(AsyncBatchTest, AFailureReachesTheBatchAndTheWaitersOfItsKeys) {
    using Reason = registry::LoadNotRun::Reason;
    enum class Failure { bulkThrows, taskDropped, cacheEnded };
    for (const Failure failure : {Failure::bulkThrows, Failure::taskDropped, Failure::cacheEnded}) {
        SCOPED_TRACE(static_cast<int>(failure));
        auto cache = this->makeCache();
        this->bulkThrows = failure == Failure::bulkThrows;
        auto batch = cache->getAllAsync(std::vector<AsyncKey>{{10}, {11}}, this->bulk(), this->executor());
        auto joined = cache->getAsync({11}, this->executor());
        std::string expected = "the bulk load failed";
        if (failure == Failure::taskDropped) {
            this->queue.dropAll();
            expected = registry::LoadNotRun(Reason::executorDropped).what();
        } else {
            if (failure == Failure::cacheEnded) {
                // A joined get's own task runs as the cache ends, and fails too.
                cache.reset();
                expected = registry::LoadNotRun(Reason::cacheEnded).what();
            }
            this->queue.runAll();
        }
        ASSERT_TRUE(batch.ready());
        EXPECT_EQ(TestFixture::failureOf(batch), expected);
        ASSERT_TRUE(joined.ready());
        EXPECT_EQ(TestFixture::failureOf(joined), expected);
        if (cache) {
            EXPECT_TRUE(cache->get({10})) << "no key is left reserved";
            EXPECT_EQ(this->calls[10], 1);
            this->calls[10] = 0;
        }
        this->bulkThrows = false;
    }
}

// An urgent get of one of a queued batch's keys runs the whole batch on its own executor.
TYPED_TEST(AsyncBatchTest, AnUrgentGetOfABatchsKeyRunsTheBatchOnItsExecutor) {
    auto cache = this->makeCache();
    TaskQueue frames;
    auto batch = cache->getAllAsync(std::vector<AsyncKey>{{12}, {13}}, this->bulk(), this->executor());
    auto hurried = cache->getAsync(AsyncKey{13}, registry::urgent(QueueExecutor{&frames}));
    EXPECT_EQ(frames.runAll(), 1);
    ASSERT_TRUE(batch.ready());
    ASSERT_TRUE(hurried.ready());
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{12, 13}}));
    EXPECT_EQ(this->queue.runAll(), 1) << "the copy left in the batch's own queue";
    EXPECT_EQ(this->bulkCalls.size(), 1U) << "the batch runs once";
    EXPECT_EQ(hurried.get(), batch.get()[1]);
}

// Runs each task as it is handed over.
struct InlineExecutor {
    void operator()(const registry::LoadTask& task) const { task(); }
};

// Queues its tasks; the copy of it that makes the batch's second waiter first calls `hook`,
// which is where the batch call stands between reserving its first key and its second.
struct HookedExecutor {
    HookedExecutor(TaskQueue* into, std::atomic<int>* counting, std::function<void()>* calling)
        : queue(into), copies(counting), hook(calling) {}
    HookedExecutor(const HookedExecutor& other) : queue(other.queue), copies(other.copies), hook(other.hook) {
        if (++*copies == 2 && *hook) (*hook)();
    }
    // Not counted: a waiter moves the copy it takes in.
    HookedExecutor(HookedExecutor&&) noexcept = default;
    HookedExecutor& operator=(const HookedExecutor&) = default;
    HookedExecutor& operator=(HookedExecutor&&) noexcept = default;
    ~HookedExecutor() = default;
    void operator()(registry::LoadTask task) const { queue->push(std::move(task)); }
    TaskQueue* queue;
    std::atomic<int>* copies;
    std::function<void()>* hook;
};

// An urgent get that joins one of a batch's keys while the batch call is still reserving
// the others must not run the batch's load yet: it would make a part of the batch, and the
// call would go on reserving keys into a load that has run (or is running, on another
// thread). Whether the urgent get is the batch's own repeated key, run as it is handed
// over, or another thread's, the bulk factory runs once, for every missing key.
TYPED_TEST(AsyncBatchTest, AnUrgentGetJoiningABatchStillReservingWaitsForTheWholeBatch) {
    enum class Joiner { repeatedKeyOfTheBatch, otherThread };
    for (const Joiner joiner : {Joiner::repeatedKeyOfTheBatch, Joiner::otherThread}) {
        SCOPED_TRACE(static_cast<int>(joiner));
        auto cache = this->makeCache();
        this->bulkCalls.clear();
        this->calls[15] = 0;
        typename TestFixture::Pending batch;
        registry::Pending<typename TestFixture::Handle> hurried;
        if (joiner == Joiner::repeatedKeyOfTheBatch) {
            batch = cache->getAllAsync(std::vector<AsyncKey>{{14}, {14}, {15}}, this->bulk(),
                                       registry::urgent(InlineExecutor{}));
        } else {
            std::atomic<int> copies{0};
            std::function<void()> hook = [&] {
                std::thread other(
                    [&] { hurried = cache->getAsync(AsyncKey{14}, registry::urgent(InlineExecutor{})); });
                other.join();
            };
            batch = cache->getAllAsync(std::vector<AsyncKey>{{14}, {15}}, this->bulk(),
                                       HookedExecutor(&this->queue, &copies, &hook));
            hook = nullptr;
            ASSERT_GE(copies.load(), 2);
            EXPECT_FALSE(hurried.ready()) << "the batch's load ran before the batch had reserved its keys";
            this->queue.runAll();
        }
        ASSERT_TRUE(batch.ready());
        EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{14, 15}}))
            << "one call of the bulk factory, for every missing key";
        EXPECT_EQ(this->calls[15], 0) << "a key of the batch made by the factory of single keys";
        const auto got = batch.get();
        ASSERT_FALSE(got.empty());
        ASSERT_TRUE(got.front());
        EXPECT_EQ(got.front()->key, 14);
        if (hurried.valid()) {
            EXPECT_EQ(hurried.get(), got.front());
        }
    }
}

// Of two failures, the first completes the batch: a joined load's, then the bulk factory's.
TYPED_TEST(AsyncBatchTest, TheFirstFailureCompletesTheBatch) {
    auto cache = this->makeCache();
    this->failing[16] = true;
    this->bulkThrows = true;
    auto joined = cache->getAsync(AsyncKey{16}, this->executor());
    auto batch = cache->getAllAsync(std::vector<AsyncKey>{{16}, {17}}, this->bulk(), this->executor());
    EXPECT_EQ(this->queue.runAll(), 2) << "the joined load, then the batch's";
    ASSERT_TRUE(batch.ready());
    EXPECT_EQ(TestFixture::failureOf(batch), "cannot load 16");
    EXPECT_EQ(TestFixture::failureOf(joined), "cannot load 16");
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{17}}));
    this->failing[16] = false;
    this->bulkThrows = false;
}

// Every kind of get, releases, give-ups and throwing factories over a few keys, on a pool of
// two threads: never two live resources of a key, every waiter completes, and what the
// counts say adds up.
template <class Set>
class AsyncStress : public BatchGetTest<Set> {};
TYPED_TEST_SUITE(AsyncStress, AsyncSets, AsyncSetName);

TYPED_TEST(AsyncStress, MixedGetsNeverMakeTwoResourcesOfAKey) {
    constexpr int keys = 4;
    constexpr int askers = 6;
    constexpr int rounds = 300;
    auto cache = this->makeCache();
    std::atomic<int> throwsEvery{7};
    std::atomic<int> made{0};
    this->whileMaking = [&](const AsyncKey&) {
        if (++made % throwsEvery.load() == 0) throw std::runtime_error("flaky");
    };

    std::atomic<bool> stop{false};
    auto work = [&] {
        while (!stop) {
            if (this->queue.runAll() == 0) std::this_thread::yield();
        }
        this->queue.runAll();
    };
    std::thread pool[2] = {std::thread(work), std::thread(work)};

    Latch start(askers);
    std::vector<std::thread> threads;
    threads.reserve(askers);
    std::atomic<int> completed{0};
    for (int asker = 0; asker < askers; ++asker) {
        threads.emplace_back([&, asker] {
            std::mt19937 random(static_cast<unsigned>(asker));
            std::uniform_int_distribution<int> pick(0, keys - 1);
            start.countDown();
            start.waitFor();
            for (int round = 0; round < rounds; ++round) {
                const AsyncKey key{pick(random)};
                try {
                    switch (random() % 5) {
                        case 0:
                            cache->get(key);
                            break;
                        case 1: {
                            auto pending = cache->getAsync(key, this->executor());
                            if (random() % 3 == 0) break;  // gives up
                            EXPECT_TRUE(pending.waitFor(std::chrono::seconds(30)))
                                << "a waiter was left hanging";
                            pending.get();
                            break;
                        }
                        case 2:
                            cache->getAll(std::vector<AsyncKey>{key, {pick(random)}, {pick(random)}},
                                          this->bulk());
                            break;
                        case 3: {
                            auto pending = cache->getAllAsync(std::vector<AsyncKey>{key, {pick(random)}},
                                                              this->bulk(), this->executor());
                            if (random() % 3 == 0) break;  // gives up
                            EXPECT_TRUE(pending.waitFor(std::chrono::seconds(30)))
                                << "a batch was left hanging";
                            pending.get();
                            break;
                        }
                        default:
                            cache->getIfPresent(key);
                    }
                } catch (const std::runtime_error&) {}
                ++completed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    stop = true;
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(completed, askers * rounds);
    EXPECT_EQ(this->census.mostAtOnce, 1);
    if constexpr (TypeParam::retains) cache->clearRetained();
    EXPECT_EQ(cache->count(), 0);
    int alive = 0;
    for (const auto& count : this->census.alive) alive += count;
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace async_get
