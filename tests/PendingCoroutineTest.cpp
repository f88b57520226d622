// co_await on a Pending, in C++20 coroutines of the smallest kind: a task that starts at
// once and keeps its frame after its end until the test lets it go. The executor keeps the
// loads it is handed, and the test runs them where it likes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>
#ifdef REGISTRY_HAS_COROUTINES
#include <coroutine>
#endif

#include "support/Latch.hpp"

namespace {

#ifdef REGISTRY_HAS_COROUTINES

struct Task {
    struct promise_type {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { escaped = std::current_exception(); }
        std::exception_ptr escaped;
    };

    explicit Task(std::coroutine_handle<promise_type> started) : frame(started) {}
    Task(Task&& other) noexcept : frame(std::exchange(other.frame, nullptr)) {}
    Task& operator=(Task&&) = delete;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { destroy(); }

    bool done() const { return frame.done(); }
    // Ends the frame, wherever it stands.
    void destroy() {
        if (frame) frame.destroy();
        frame = nullptr;
    }

    std::coroutine_handle<promise_type> frame;
};

// What a coroutine saw at its co_await.
struct Seen {
    std::shared_ptr<std::string> resource;
    std::thread::id resumedOn;
    std::string error;
};

struct Striped : registry::CacheOptions {
    using Index = registry::StripedHashedIndex;
    using Handles = registry::StdHandles;
};
struct LockFree : registry::CacheOptions {
    using Index = registry::ConcurrentHashedIndex;
    using Handles = registry::StdHandles;
};

template <class Options>
class PendingCoroutineTest : public ::testing::Test {
protected:
    using Cache = registry::RessourceCache<std::string, std::string, Options>;

    // Long enough to live on the heap, where a read after its end is seen.
    static std::string key(char letter) {
        std::string repeated(40, letter);
        return repeated;
    }

    // Keeps every load it is handed, for the test to run.
    struct Queue {
        void operator()(registry::LoadTask task) const { tasks->push_back(std::move(task)); }
        std::vector<registry::LoadTask>* tasks;
    };

    Task awaitGet(const std::string& wanted, Seen& seen) {
        try {
            seen.resource = co_await cache.getAsync(wanted, Queue{&tasks});
        } catch (const std::exception& error) {
            seen.error = error.what();
        }
        seen.resumedOn = std::this_thread::get_id();
    }

    void runTasksOn(std::thread::id& where) {
        std::thread loader([&] {
            where = std::this_thread::get_id();
            for (registry::LoadTask& task : tasks) task();
        });
        loader.join();
        tasks.clear();
    }

    std::atomic<int> made{0};
    std::atomic<bool> failing{false};
    // If set, the factory tells it has begun, then waits until let go.
    Latch* factoryBegun = nullptr;
    Latch* factoryMayEnd = nullptr;
    Cache cache{[this](const std::string& asked) {
        ++made;
        if (factoryBegun != nullptr) {
            factoryBegun->countDown();
            EXPECT_TRUE(factoryMayEnd->waitFor());
        }
        if (failing) throw std::runtime_error("no such picture");
        return std::make_shared<std::string>(asked);
    }};
    std::vector<registry::LoadTask> tasks;
};

using Indexes = ::testing::Types<Striped, LockFree>;
struct IndexName {
    template <class Options>
    static std::string GetName(int /*index*/) {
        return std::is_same_v<Options, Striped> ? "Striped" : "LockFree";
    }
};
TYPED_TEST_SUITE(PendingCoroutineTest, Indexes, IndexName);

// A hit is ready at once: the coroutine goes on in the call, and nothing is queued.
TYPED_TEST(PendingCoroutineTest, AHitGoesOnWithoutSuspending) {
    const std::shared_ptr<std::string> held = this->cache.get(this->key('a'));
    Seen seen;
    Task task = this->awaitGet(this->key('a'), seen);
    EXPECT_TRUE(task.done());
    EXPECT_EQ(seen.resource, held);
    EXPECT_EQ(seen.resumedOn, std::this_thread::get_id());
    EXPECT_TRUE(this->tasks.empty());
}

// A miss suspends; the thread that runs the load resumes every coroutine that awaits it,
// with the one resource the load made.
TYPED_TEST(PendingCoroutineTest, AMissResumesItsWaitersOnTheThreadThatCompletesTheLoad) {
    Seen first;
    Seen second;
    Task one = this->awaitGet(this->key('b'), first);
    Task other = this->awaitGet(this->key('b'), second);
    EXPECT_FALSE(one.done());
    EXPECT_FALSE(other.done());
    ASSERT_EQ(this->tasks.size(), 1U) << "the second get should have joined the first one's load";

    std::thread::id loaderThread;
    this->runTasksOn(loaderThread);
    EXPECT_TRUE(one.done());
    EXPECT_TRUE(other.done());
    ASSERT_TRUE(first.resource);
    EXPECT_EQ(*first.resource, this->key('b'));
    EXPECT_EQ(first.resource, second.resource);
    EXPECT_EQ(first.resumedOn, loaderThread);
    EXPECT_EQ(second.resumedOn, loaderThread);
    EXPECT_EQ(this->made.load(), 1);
}

TYPED_TEST(PendingCoroutineTest, TheLoadsExceptionIsThrownAtTheCoAwait) {
    this->failing = true;
    Seen seen;
    Task task = this->awaitGet(this->key('c'), seen);
    std::thread::id loaderThread;
    this->runTasksOn(loaderThread);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(seen.error, "no such picture");
    EXPECT_FALSE(seen.resource);
    EXPECT_FALSE(task.frame.promise().escaped);
}

// Destroying the frame of a coroutine that waits for a load not begun gives the request up:
// the load does not run, nobody resumes the frame that has gone, and the key is free again
// for a blocking get.
TYPED_TEST(PendingCoroutineTest, DestroyingAWaitingFrameGivesTheRequestUp) {
    Seen seen;
    Task task = this->awaitGet(this->key('d'), seen);
    ASSERT_FALSE(task.done());
    task.destroy();
    EXPECT_TRUE(this->cache.get(this->key('d')));
    EXPECT_EQ(this->made.load(), 1) << "only the blocking get should have made the resource";
    std::thread::id loaderThread;
    this->runTasksOn(loaderThread);
    EXPECT_EQ(this->made.load(), 1) << "a load given up ran its factory";
    EXPECT_EQ(seen.resumedOn, std::thread::id()) << "a destroyed frame was resumed";
}

// The frame goes while its load runs: the load ends as any other, and what it made is released
// at once, but the frame that has gone is not resumed.
TYPED_TEST(PendingCoroutineTest, AFrameDestroyedWhileItsLoadRunsIsNotResumed) {
    Latch begun(1);
    Latch mayEnd(1);
    this->factoryBegun = &begun;
    this->factoryMayEnd = &mayEnd;
    Seen seen;
    Task task = this->awaitGet(this->key('e'), seen);
    ASSERT_EQ(this->tasks.size(), 1U);
    std::thread loader([&] { this->tasks.front()(); });
    ASSERT_TRUE(begun.waitFor());
    task.destroy();
    mayEnd.countDown();
    loader.join();
    this->tasks.clear();
    EXPECT_EQ(seen.resumedOn, std::thread::id()) << "a destroyed frame was resumed";
    EXPECT_EQ(this->made.load(), 1);
    EXPECT_EQ(this->cache.count(), 0) << "nobody holds what the load made";
}

// Keys whose id is their hash, so that the test knows which share a stripe: ids a multiple of
// the stripe count apart.
struct IdKey {
    int id;
};
bool operator==(const IdKey& left, const IdKey& right) {
    return left.id == right.id;
}
struct IdHash {
    std::size_t operator()(const IdKey& key) const { return static_cast<std::size_t>(key.id); }
};
struct LockFreeIds : registry::CacheOptions {
    using Index = registry::BasicConcurrentHashedIndex<IdHash>;
    using Handles = registry::StdHandles;
};
using IdCache = registry::RessourceCache<IdKey, std::string, LockFreeIds>;
constexpr int stripesOfATable = 64;
constexpr int firstBatch = 32;

Task awaitThenSettle(IdCache& cache, const IdKey& key, std::vector<registry::LoadTask>& tasks,
                     Latch& settled) {
    try {
        static_cast<void>(co_await cache.getAsync(
            key, [&tasks](registry::LoadTask task) { tasks.push_back(std::move(task)); }));
    } catch (const std::exception&) {}
    registry::waitForDroppedEntries();
    settled.countDown();
}

// A failed load drops its entry, and that drop frees the stripe's first batch, its grace
// period over; the coroutine it resumes then waits for the dropped entries to be settled,
// which it can only do once that batch is freed.
TEST(PendingCoroutineDrops, AResumedCoroutineMayWaitForTheDroppedEntries) {
    registry::waitForDroppedEntries();
    const IdKey failing{(firstBatch + 1) * stripesOfATable};
    IdCache cache([&failing](const IdKey& key) {
        if (key == failing) throw std::runtime_error("no such picture");
        return std::make_shared<std::string>(std::to_string(key.id));
    });
    for (int drop = 1; drop <= firstBatch; ++drop)
        static_cast<void>(cache.get(IdKey{drop * stripesOfATable}));
    registry::detail::GracePeriods::awaitAsked();
    std::vector<registry::LoadTask> tasks;
    Latch settled(1);
    Task task = awaitThenSettle(cache, failing, tasks, settled);
    ASSERT_EQ(tasks.size(), 1U);
    std::thread loader([&] { tasks.front()(); });
    if (!settled.waitFor(std::chrono::seconds(10))) {
        // The loader waits for itself, for good: nothing is left to do but to say so.
        static_cast<void>(
            std::fprintf(stderr, "the resumed coroutine never got past waitForDroppedEntries()\n"));
        std::_Exit(EXIT_FAILURE);
    }
    loader.join();
    EXPECT_TRUE(task.done());
}

#else
// Built as C++20, the target must have them.
TEST(PendingCoroutineTest, BuiltWithCoroutines) {
    FAIL() << "C++20 coroutines are off in this build";
}
#endif

}  // namespace
