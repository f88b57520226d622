// The asynchronous and batch gets of the thread-safe caches. An executor of the test's own
// queues the load tasks, so that a test decides when a load runs, on which thread, or that
// it never runs; threads are paced with latches. Every set runs plain and with retention,
// statistics and a listener on, so that one load per key and the counts are seen together.
// The stress test at the end mixes every kind of get, give-ups and throwing factories over a
// few keys, and checks that no key ever has two live resources; the last one calls copies of
// one task on two threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/functional/hash.hpp>
#include <boost/range/adaptor/transformed.hpp>

#include <registry/CountStatistics.hpp>
#include <registry/KeyHash.hpp>
#include <registry/LoadNotRun.hpp>
#include <registry/LoadTask.hpp>
#include <registry/Pending.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>
#include <registry/StillWanted.hpp>

#include "support/CacheOptions.hpp"
#include "support/Census.hpp"
#include "support/Latch.hpp"
#include "support/Spin.hpp"

namespace {

// One more than the stores' 64 stripes, so that two of the keys share a stripe whatever the
// platform's hash makes of them.
constexpr int keyCount = 65;

// A key that reports its comparisons: a get that waits on a key busy elsewhere has compared
// it under its stripe's lock right before it waits.
struct AsyncKey {
    int id;
};

std::atomic<Latch*> comparisonsToWaitFor{nullptr};

bool operator==(const AsyncKey& left, const AsyncKey& right) {
    if (Latch* const latch = comparisonsToWaitFor.load()) latch->countDown();
    return left.id == right.id;
}

std::size_t hash_value(const AsyncKey& key) {
    return boost::hash<int>()(key.id);
}

// A point where the code under test stops: it says it has arrived, then waits to be let go.
struct Gate {
    void stop() {
        arrived.countDown();
        EXPECT_TRUE(opened.waitFor());
    }
    bool reached() { return arrived.waitFor(); }
    void open() { opened.countDown(); }

    Latch arrived{1};
    Latch opened{1};
};

using KeyCensus = Census<keyCount>;

struct Texture {
    Texture(KeyCensus& counted, int id, std::function<void()> dying = {})
        : census(counted), key(id), beforeDeath(std::move(dying)) {
        census.enter(key);
    }
    ~Texture() {
        if (beforeDeath) beforeDeath();
        census.leave(key);
    }
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    KeyCensus& census;
    const int key;
    std::function<void()> beforeDeath;
};

// Told of creations and deaths, per key.
struct Tally {
    std::atomic<int> created[keyCount] = {};
    std::atomic<int> died[keyCount] = {};
};
struct TallyListener {
    void created(const AsyncKey& key) { ++tally->created[key.id]; }
    void died(const AsyncKey& key) { ++tally->died[key.id]; }
    void evicted(const AsyncKey& /*key*/) {}
    Tally* tally = nullptr;
};

template <class Set>
struct Plain : Set {
    // cppcheck-suppress unusedStructMember ; read by the typed tests
    static constexpr bool retains = false;
};
template <class Set>
struct Keeping : Extended<Set, registry::RetainReleased<>, registry::CountStatistics, TallyListener> {
    // cppcheck-suppress unusedStructMember ; read by the typed tests
    static constexpr bool retains = true;
};

#ifndef REGISTRY_TESTS_WITHOUT_RCU
using AsyncSets =
    ::testing::Types<Plain<ThreadSafe<registry::BoostHandles>>, Plain<ThreadSafe<registry::StdHandles>>,
                     Plain<Striped<registry::BoostHandles>>, Plain<Striped<registry::StdHandles>>,
                     Keeping<ThreadSafe<registry::StdHandles>>, Keeping<Striped<registry::BoostHandles>>>;
#else
using AsyncSets =
    ::testing::Types<Plain<Striped<registry::BoostHandles>>, Plain<Striped<registry::StdHandles>>,
                     Keeping<Striped<registry::BoostHandles>>>;
#endif

struct AsyncSetName {
    template <class Set>
    static std::string GetName(int index) {
        return OptionSetName::GetName<Set>(index) + (Set::retains ? "Keeping" : "");
    }
};

// Load tasks, queued until the test runs or drops them.
class TaskQueue {
public:
    void push(registry::LoadTask task) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (refuses) throw std::runtime_error("the queue is closed");
        tasks.push_back(std::move(task));
    }
    std::size_t size() {
        const std::lock_guard<std::mutex> lock(mutex);
        return tasks.size();
    }
    // Runs what is queued, and what that queues, until nothing is left; how many it ran.
    int runAll() {
        int ran = 0;
        while (auto task = pop()) {
            (*task)();
            ++ran;
        }
        return ran;
    }
    void dropAll() {
        // Destroyed with the lock released: a dropped task ends its load there, as a task that runs.
        // cppcheck-suppress variableScope
        std::deque<registry::LoadTask> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            dropped.swap(tasks);
        }
    }
    void refuse() {
        const std::lock_guard<std::mutex> lock(mutex);
        refuses = true;
    }

private:
    std::unique_ptr<registry::LoadTask> pop() {
        const std::lock_guard<std::mutex> lock(mutex);
        if (tasks.empty()) return nullptr;
        auto task = std::make_unique<registry::LoadTask>(std::move(tasks.front()));
        tasks.pop_front();
        return task;
    }

    std::mutex mutex;
    std::deque<registry::LoadTask> tasks;
    bool refuses = false;
};

// The executor handed to the caches: copied into every waiter, so it only points at the queue.
struct QueueExecutor {
    void operator()(registry::LoadTask task) const { queue->push(std::move(task)); }
    TaskQueue* queue;
};

template <class Set>
class AsyncGetTest : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<AsyncKey, Texture>;
    using Handle = HandleOf<Set, Texture>;
    using Pending = registry::Pending<Handle>;

    void TearDown() override {
        comparisonsToWaitFor.store(nullptr);
        SettledTest<Set>::TearDown();
    }

    std::unique_ptr<Cache> makeCache() {
        auto factory = [this](const AsyncKey& key) -> Handle {
            ++calls[key.id];
            if (whileMaking) whileMaking(key);
            if (failing[key.id]) throw std::runtime_error("cannot load " + std::to_string(key.id));
            if (makesNothing[key.id]) return Handle();
            return Handle(new Texture(census, key.id, dying[key.id]));
        };
        if constexpr (Set::retains) {
            return std::make_unique<Cache>(factory, registry::RetentionLimits(4), TallyListener{&tally});
        } else {
            return std::make_unique<Cache>(factory);
        }
    }

    QueueExecutor executor() { return {&queue}; }

    // Makes key `id`'s resource and lets its last handle go on the thread returned, where
    // its destructor stops at `dying`; a retaining cache retains nothing from now on.
    std::thread releaseStoppingInDeath(Cache& cache, int id, Gate& dying) {
        if constexpr (Set::retains) cache.setRetentionLimits(registry::RetentionLimits(0));
        this->dying[id] = [&dying] { dying.stop(); };
        Handle resource = cache.get({id});
        this->dying[id] = nullptr;
        return std::thread([last = std::move(resource)]() mutable { last.reset(); });
    }

    // What a retaining cache counts of one load that another get joined, once the joining
    // get has its resource: a miss, a wait, and a hit for the joining get.
    static void expectOneLoadJoinedOnce(const Cache& cache) {
        if constexpr (Set::retains) {
            const auto counted = cache.statistics();
            EXPECT_EQ(counted.misses, 1U);
            EXPECT_EQ(counted.waits, 1U);
            EXPECT_EQ(counted.hits, 1U) << "a get that joined a load and got its resource is a hit";
        } else {
            static_cast<void>(cache);
        }
    }

    // The message of what `pending` throws, or "" if it throws nothing.
    static std::string failureOf(Pending& pending) {
        try {
            pending.get();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    KeyCensus census;
    Tally tally;
    TaskQueue queue;
    std::atomic<int> calls[keyCount] = {};
    bool failing[keyCount] = {};
    bool makesNothing[keyCount] = {};
    std::function<void()> dying[keyCount];
    std::function<void(const AsyncKey&)> whileMaking;
};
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

// waitFor() says what ready() says once it returns, whatever the Pending holds.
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
    ASSERT_EQ(got.size(), 4U);
    EXPECT_EQ(this->bulkCalls, (std::vector<std::vector<int>>{{3, 2}}))
        << "one call, with the missing keys alone, once each";
    EXPECT_EQ(got[1].get(), held.get());
    ASSERT_TRUE(got[0]);
    ASSERT_TRUE(got[2]);
    EXPECT_EQ(got[0]->key, 3);
    EXPECT_EQ(got[2]->key, 2);
    EXPECT_EQ(got[3].get(), got[0].get());
    EXPECT_EQ(cache->get({2}).get(), got[2].get()) << "what the batch made must be published";
    EXPECT_EQ(this->calls[2], 0);
    if constexpr (TypeParam::retains) {
        EXPECT_EQ(cache->statistics().factoryCalls, 2U) << "the first get's and the batch's";
        EXPECT_EQ(this->tally.created[2], 1);
    }

    const auto again = cache->getAll(std::vector<AsyncKey>{{2}, {3}}, this->bulk());
    EXPECT_EQ(this->bulkCalls.size(), 1U) << "hits alone must not call the bulk factory";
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
                    switch (random() % 4) {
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
