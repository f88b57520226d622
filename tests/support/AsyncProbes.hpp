// What the asynchronous and batch gets' tests share: keys that report their comparisons,
// resources counted by a census, a listener that tallies, the option sets plain and with
// retention, statistics and a listener on, an executor of the test's own that queues the
// load tasks, and the typed fixture over them. The tests are in two files, so that the
// compilers and clang-tidy take them side by side; the names here are in a namespace of
// their own, apart from the other tests' Census and the like, which the same program links.
#ifndef TESTS_SUPPORT_ASYNCPROBES_HPP
#define TESTS_SUPPORT_ASYNCPROBES_HPP

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/functional/hash.hpp>

#include <registry/CountStatistics.hpp>
#include <registry/LoadTask.hpp>
#include <registry/Pending.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"
#include "support/Census.hpp"
#include "support/Latch.hpp"

namespace async_get {

// One more than the stores' 64 stripes, so that two of the keys share a stripe whatever the
// platform's hash makes of them.
constexpr int keyCount = 65;

// A key that reports its comparisons: a get that waits on a key busy elsewhere has compared
// it under its stripe's lock right before it waits.
struct AsyncKey {
    int id;
};

inline std::atomic<Latch*> comparisonsToWaitFor{nullptr};

inline bool operator==(const AsyncKey& left, const AsyncKey& right) {
    if (Latch* const latch = comparisonsToWaitFor.load()) latch->countDown();
    return left.id == right.id;
}

inline std::size_t hash_value(const AsyncKey& key) {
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

    // The message of what `pending` (of a handle, or of a batch's) throws, or "" if it throws
    // nothing.
    template <class AnyPending>
    static std::string failureOf(AnyPending& pending) {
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

}  // namespace async_get

#endif  // TESTS_SUPPORT_ASYNCPROBES_HPP
