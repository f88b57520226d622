// Misuse that stops the program with a message naming it, where it would otherwise corrupt
// a cache or hang: two threads inside a single-threaded cache at once (debug builds), and
// registry::waitForDroppedEntries called where it would wait for itself. Each death test
// runs its statement in a child process of its own, which starts threads: GoogleTest's
// threadsafe style re-runs the program for it rather than forking a threaded one. Beside
// them, the uses that look alike and must go on: one thread after another, nested uses on
// one thread, and two threads at once in a thread-safe cache.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/functional/hash.hpp>

#include <gtest/gtest.h>

#include <registry/ConcurrentHashedIndex.hpp>

#include "support/CacheOptions.hpp"
#include "support/CountingFactory.hpp"
#include "support/Latch.hpp"

namespace {

struct Item {
    int key = 0;
};

// A cache whose factory, for the key that another thread is sent in with, first uses the cache
// for another key (a nested use, over before it goes on), then stays inside until released:
// so that the other thread is known to be inside a get, past a nested use, while the test
// thread does what it likes with the cache.
template <class Set>
class HeldInsideGet {
public:
    using Handle = HandleOf<Set, Item>;
    using Cache = typename Set::template Cache<int, Item>;

    HeldInsideGet() = default;
    HeldInsideGet(const HeldInsideGet&) = delete;
    HeldInsideGet& operator=(const HeldInsideGet&) = delete;
    ~HeldInsideGet() { release(); }

    // Returns once the other thread's factory waits.
    void enterOnAnotherThread(int key) {
        blockedKey = key;
        inside = std::thread([this, key] { madeInside = cache.get(key); });
        EXPECT_TRUE(entered.waitFor()) << "the other thread never reached its factory";
    }

    void release() {
        mayReturn.countDown();
        if (inside.joinable()) inside.join();
    }

    Cache cache{[this](const int& key) {
        int blocks = key;
        if (blockedKey.compare_exchange_strong(blocks, noKey)) {
            static_cast<void>(cache.get(key + 100));
            entered.countDown();
            EXPECT_TRUE(mayReturn.waitFor());
        }
        return Handle(new Item{key});
    }};
    Handle madeInside;

private:
    static constexpr int noKey = -1;
    std::atomic<int> blockedKey{noKey};
    Latch entered{1};
    Latch mayReturn{1};
    std::thread inside;
};

using SingleThreadedSets = ::testing::Types<Defaults<registry::StdHandles>, Hashed<registry::StdHandles>,
                                            Reclaiming<registry::StdHandles>>;

template <class Set>
class SingleThreadedCacheDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
TYPED_TEST_SUITE(SingleThreadedCacheDeathTest, SingleThreadedSets, OptionSetName);

// One use of the cache from the test thread while another thread is inside a get; the
// handle given is one that the test thread got before the other thread went in.
template <class Set>
using SecondUse =
    std::function<void(typename HeldInsideGet<Set>::Cache&, typename HeldInsideGet<Set>::Handle&)>;

template <class Set>
void useWhileAnotherThreadIsInsideGet(const SecondUse<Set>& use) {
    HeldInsideGet<Set> held;
    typename HeldInsideGet<Set>::Handle gotBefore = held.cache.get(3);
    held.enterOnAnotherThread(1);
    use(held.cache, gotBefore);
    held.release();
}

TYPED_TEST(SingleThreadedCacheDeathTest, SecondThreadInsideTheCacheStopsTheProgram) {
    using Cache = typename HeldInsideGet<TypeParam>::Cache;
    using Handle = typename HeldInsideGet<TypeParam>::Handle;
    struct Case {
        const char* what;
        SecondUse<TypeParam> use;
    };
    std::vector<Case> cases = {
        {"a get of another key", [](Cache& cache, Handle&) { cache.get(2); }},
        {"a get of the same key", [](Cache& cache, Handle&) { cache.get(1); }},
        {"a count", [](Cache& cache, Handle&) { static_cast<void>(cache.count()); }},
        {"a lookup that never calls the factory", [](Cache& cache, Handle&) { cache.getIfPresent(2); }},
    };
    // A reclaiming cache erases the entry of a resource whose last handle goes.
    if (TypeParam::reclaims) cases.push_back({"a release", [](Cache&, Handle& handle) { handle.reset(); }});

    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // The message names both thread-safe indexes, the one for where liburcu is missing too.
        EXPECT_DEATH(useWhileAnotherThreadIsInsideGet<TypeParam>(row.use),
                     "two threads use a single-threaded cache at once.*needs "
                     "registry::ConcurrentHashedIndex, or.*registry::StripedHashedIndex where userspace RCU "
                     "is missing");
    }
}

template <class Set>
class SingleThreadedCache : public ::testing::Test {};
TYPED_TEST_SUITE(SingleThreadedCache, SingleThreadedSets, OptionSetName);

// Handed from one thread to the next, each joined before the next starts: gets, counts, and
// the release on one thread of what another made.
TYPED_TEST(SingleThreadedCache, ThreadsOneAfterTheOtherAreFine) {
    using Handle = HandleOf<TypeParam, Item>;
    typename TypeParam::template Cache<int, Item> cache([](const int& key) { return Handle(new Item{key}); });
    Handle first;
    Handle second;
    std::thread([&] {
        first = cache.get(1);
        second = cache.get(2);
        EXPECT_EQ(cache.count(), 2);
    }).join();
    std::thread([&] {
        EXPECT_EQ(cache.get(1), first);
        first.reset();
        EXPECT_EQ(cache.count(), 1);
    }).join();
    second.reset();
    EXPECT_EQ(cache.count(), 0);
    EXPECT_TRUE(cache.get(1));
}

// Each factory asks its own cache for the next key and counts, three deep; the release of the
// first resource releases the others from inside it.
TYPED_TEST(SingleThreadedCache, NestedUsesOnOneThreadAreFine) {
    using Handle = HandleOf<TypeParam, Probe>;
    using Cache = typename TypeParam::template Cache<int, Probe>;
    int alive = 0;
    std::vector<int> countsSeen;
    Cache* self = nullptr;
    Cache cache([&](const int& key) {
        Handle made(new Probe(key, alive));
        if (key < 3) made->holds.emplace_back(self->get(key + 1));
        countsSeen.push_back(self->count());
        return made;
    });
    self = &cache;

    Handle head = cache.get(1);
    ASSERT_TRUE(head);
    EXPECT_EQ(countsSeen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(cache.count(), 3);
    EXPECT_EQ(alive, 3);
    head.reset();
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(alive, 0);
}

// A thread-safe cache, of either index, has nothing to check: the test thread gets, counts
// and releases while another thread is inside a get.
template <class Set>
class ThreadSafeCacheMisuse : public ::testing::Test {};
using ThreadSafeIndexes =
    ::testing::Types<ThreadSafe<registry::BoostHandles>, Striped<registry::BoostHandles>>;
TYPED_TEST_SUITE(ThreadSafeCacheMisuse, ThreadSafeIndexes, OptionSetName);

TYPED_TEST(ThreadSafeCacheMisuse, TwoThreadsAtOnceAreFine) {
    using Set = TypeParam;
    {
        HeldInsideGet<Set> held;
        typename HeldInsideGet<Set>::Handle gotBefore = held.cache.get(3);
        held.enterOnAnotherThread(1);

        const typename HeldInsideGet<Set>::Handle other = held.cache.get(2);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->key, 2);
        EXPECT_EQ(held.cache.count(), 2);
        gotBefore.reset();
        EXPECT_EQ(held.cache.count(), 1);

        held.release();
        ASSERT_TRUE(held.madeInside);
        EXPECT_EQ(held.madeInside->key, 1);
        EXPECT_EQ(held.cache.count(), 2);
    }
    Set::settle();
}

// A misuse that hangs instead of stopping the program would hang its death test: the child
// gives up after a while, with a message that no death test expects.
class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds limit)
        : watcher([this, limit] {
              if (!finished.waitFor(limit)) {
                  static_cast<void>(std::fputs("the misuse hung instead of stopping the program\n", stderr));
                  std::_Exit(3);
              }
          }) {}
    ~HangGuard() {
        finished.countDown();
        watcher.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    Latch finished{1};
    std::thread watcher;
};

constexpr std::chrono::seconds hangLimit{10};

using ThreadSafeOptions = ThreadSafe<registry::BoostHandles>::Options;

class WaitForDroppedEntriesDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Keys that wait for dropped entries, once told to, where the cache runs their code.
std::atomic<bool> destructorWaits{false};
std::atomic<bool> comparisonWaits{false};

struct KeyWaitingWhenDestroyed {
    explicit KeyWaitingWhenDestroyed(int id) : id(id) {}
    KeyWaitingWhenDestroyed(const KeyWaitingWhenDestroyed&) = default;
    KeyWaitingWhenDestroyed& operator=(const KeyWaitingWhenDestroyed&) = default;
    KeyWaitingWhenDestroyed(KeyWaitingWhenDestroyed&&) = default;
    KeyWaitingWhenDestroyed& operator=(KeyWaitingWhenDestroyed&&) = default;
    ~KeyWaitingWhenDestroyed() {
        if (destructorWaits.load()) registry::waitForDroppedEntries();
    }
    int id;
};

bool operator==(const KeyWaitingWhenDestroyed& left, const KeyWaitingWhenDestroyed& right) {
    return left.id == right.id;
}
std::size_t hash_value(const KeyWaitingWhenDestroyed& key) {
    return boost::hash<int>()(key.id);
}

struct KeyWaitingWhenCompared {
    int id;
};

bool operator==(const KeyWaitingWhenCompared& left, const KeyWaitingWhenCompared& right) {
    if (comparisonWaits.load()) registry::waitForDroppedEntries();
    return left.id == right.id;
}
std::size_t hash_value(const KeyWaitingWhenCompared& key) {
    return boost::hash<int>()(key.id);
}

// The dropped entry's copy of the key is destroyed on liburcu's call_rcu thread, which the
// wait that follows on the test thread makes sure of.
void dropAnEntryWhoseKeyWaitsWhenDestroyed() {
    const HangGuard guard(hangLimit);
    registry::RessourceCache<KeyWaitingWhenDestroyed, Item, ThreadSafeOptions> cache(
        [](const KeyWaitingWhenDestroyed& key) { return boost::shared_ptr<Item>(new Item{key.id}); });
    boost::shared_ptr<Item> held = cache.get(KeyWaitingWhenDestroyed(1));
    destructorWaits = true;
    held.reset();
    registry::waitForDroppedEntries();
    destructorWaits = false;
}

TEST_F(WaitForDroppedEntriesDeathTest, FromAKeysDestructorStopsTheProgram) {
    EXPECT_DEATH(dropAnEntryWhoseKeyWaitsWhenDestroyed(), "a key's destructor.*it would wait for itself");
}

// The hit compares the key with the entry's inside a read section.
void compareAKeyThatWaits() {
    const HangGuard guard(hangLimit);
    registry::RessourceCache<KeyWaitingWhenCompared, Item, ThreadSafeOptions> cache(
        [](const KeyWaitingWhenCompared& key) { return boost::shared_ptr<Item>(new Item{key.id}); });
    const KeyWaitingWhenCompared key{1};
    const boost::shared_ptr<Item> held = cache.get(key);
    comparisonWaits = true;
    static_cast<void>(cache.get(key));
    comparisonWaits = false;
}

TEST_F(WaitForDroppedEntriesDeathTest, FromAKeysComparisonStopsTheProgram) {
    EXPECT_DEATH(compareAKeyThatWaits(), "inside an RCU read section.*it would wait for itself");
}

// A listener that throws ends the program, from a get's creation as from a release: most
// of its calls come from releases, which cannot throw, and one rule for all is the one a
// listener's author can rely on.
struct ThrowingListener {
    void created(int key) {
        if (key == 1) throw std::runtime_error("created");
    }
    void died(int key) {
        if (key == 2) throw std::runtime_error("died");
    }
    void evicted(int /*key*/) {}
};

struct ListeningOptions : registry::CacheOptions {
    using Listener = ThrowingListener;
};

class ThrowingListenerDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThrowingListenerDeathTest, EndsTheProgramAndANonThrowingOneDoesNot) {
    registry::RessourceCache<int, int, ListeningOptions> cache(
        [](int key) { return boost::shared_ptr<int>(new int(key)); });
    EXPECT_DEATH(cache.get(1), "");
    EXPECT_DEATH(cache.get(2).reset(), "");
    // The control: the same cache, for a key whose events do not throw.
    cache.get(3).reset();
    EXPECT_EQ(cache.count(), 0);
}

}  // namespace
