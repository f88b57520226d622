// The thread-safe caches, of either index, under several threads. The deterministic tests
// pace the threads with latches; a thread that must be waiting inside get() is known to be
// there by the key comparisons it has made, which the test's key counts: both indexes
// compare a key under the lock of its stripe right before they wait, and the striped one
// keeps that lock until the wait has begun. The stress test at the end runs
// many threads over a small key space and checks, at every creation, that no key ever has
// two live resources.
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/functional/hash.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <registry/CacheOptions.hpp>
#ifndef REGISTRY_TESTS_WITHOUT_RCU
#include <sys/syscall.h>
#include <unistd.h>

#include <registry/ConcurrentHashedIndex.hpp>
#endif
#include <registry/RessourceCache.hpp>
#include <registry/StripedHashedIndex.hpp>

#include "resources/ImageKey.hpp"
#include "resources/ImageListKey.hpp"
#include "support/CacheOptions.hpp"
#include "support/Latch.hpp"

namespace {

// A key that reports its comparisons: every lookup of a key present in the table compares
// it at least once, so a thread that has made its comparisons is past its lookups.
struct WatchedKey {
    int id;
};

std::atomic<Latch*> comparisonsToWaitFor{nullptr};

bool operator==(const WatchedKey& left, const WatchedKey& right) {
    if (Latch* const latch = comparisonsToWaitFor.load()) latch->countDown();
    return left.id == right.id;
}

std::size_t hash_value(const WatchedKey& key) {
    return boost::hash<int>()(key.id);
}

// Resources that count how many of themselves are alive per key, from the start of their
// construction to the end of their destruction, and the most ever seen at once.
struct Census {
    static constexpr int keyCount = 16;
    std::atomic<int> alive[keyCount] = {};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> made{0};

    void enter(int key) {
        ++made;
        const int now = ++alive[key];
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {}
    }
    void leave(int key) { --alive[key]; }
};

struct Counted {
    Counted(Census& census, int key) : census(census), key(key) { census.enter(key); }
    virtual ~Counted() { census.leave(key); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    Census& census;
    const int key;
    // What a list holds of its images, handles of either family.
    std::vector<std::any> holds;
};

// The deterministic tests need one family of handles only; the stress test takes both.
#ifndef REGISTRY_TESTS_WITHOUT_RCU
using ThreadSafeIndexes =
    ::testing::Types<ThreadSafe<registry::BoostHandles>, Striped<registry::BoostHandles>>;
#else
using ThreadSafeIndexes = ::testing::Types<Striped<registry::BoostHandles>>;
#endif

template <class Set>
class ConcurrentCache : public ::testing::Test {
protected:
    using Cache = typename Set::template Cache<WatchedKey, Counted>;

    void TearDown() override {
        comparisonsToWaitFor = nullptr;
        Set::settle();
    }

    // Starts `count` threads that each get `key` once and keep what they got.
    void getFromThreads(Cache& cache, WatchedKey key, int count) {
        results.resize(static_cast<std::size_t>(count));
        for (int index = 0; index < count; ++index) {
            threads.emplace_back([&cache, key, this, index] {
                try {
                    results[static_cast<std::size_t>(index)] = cache.get(key);
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        }
    }

    // Once the making or the destruction of the key's resource has begun on another thread,
    // starts `count` threads that get the key, and returns when each of them has compared it
    // twice: once in its hit path, once more under the key's lock, right before it waits.
    void queueWaiters(Cache& cache, WatchedKey key, int count, Latch& begun) {
        ASSERT_TRUE(begun.waitFor());
        Latch waitersInPlace(2L * count);
        comparisonsToWaitFor = &waitersInPlace;
        getFromThreads(cache, key, count);
        EXPECT_TRUE(waitersInPlace.waitFor()) << "the waiters never reached the key";
        comparisonsToWaitFor = nullptr;
    }

    void joinAll() {
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }

    Census census;
    std::vector<std::thread> threads;
    std::vector<boost::shared_ptr<Counted>> results;
    std::atomic<int> failures{0};
};
TYPED_TEST_SUITE(ConcurrentCache, ThreadSafeIndexes, OptionSetName);

TYPED_TEST(ConcurrentCache, ConcurrentMissesOnOneKeyRunTheFactoryOnce) {
    constexpr int waiters = 6;
    Latch factoryStarted(1);
    Latch factoryMayReturn(1);
    std::atomic<int> calls{0};
    typename TestFixture::Cache cache([&](const WatchedKey& key) {
        ++calls;
        factoryStarted.countDown();
        EXPECT_TRUE(factoryMayReturn.waitFor());
        return boost::shared_ptr<Counted>(new Counted(this->census, key.id));
    });

    boost::shared_ptr<Counted> madeByMaker;
    std::thread maker([&] { madeByMaker = cache.get({1}); });
    this->queueWaiters(cache, {1}, waiters, factoryStarted);
    factoryMayReturn.countDown();
    maker.join();
    this->joinAll();

    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(this->results.size(), static_cast<std::size_t>(waiters));
    ASSERT_TRUE(madeByMaker);
    for (const auto& result : this->results) EXPECT_EQ(result, madeByMaker);
    EXPECT_EQ(this->census.mostAtOnce.load(), 1);
}

TYPED_TEST(ConcurrentCache, GetWaitsUntilTheDyingResourceIsDestroyed) {
    Latch destructionStarted(1);
    Latch destructionMayEnd(1);
    struct Slow : Counted {
        Slow(Census& census, int key, Latch& started, Latch& mayEnd)
            : Counted(census, key), started(started), mayEnd(mayEnd) {}
        ~Slow() override {
            started.countDown();
            EXPECT_TRUE(mayEnd.waitFor());
        }
        Slow(const Slow&) = delete;
        Slow& operator=(const Slow&) = delete;
        Slow(Slow&&) = delete;
        Slow& operator=(Slow&&) = delete;
        Latch& started;
        Latch& mayEnd;
    };
    std::atomic<int> calls{0};
    typename TestFixture::Cache cache([&](const WatchedKey& key) -> boost::shared_ptr<Counted> {
        if (++calls == 1)
            return boost::shared_ptr<Counted>(
                new Slow(this->census, key.id, destructionStarted, destructionMayEnd));
        return boost::shared_ptr<Counted>(new Counted(this->census, key.id));
    });

    boost::shared_ptr<Counted> first = cache.get({3});
    std::thread releaser([&first] { first.reset(); });
    this->queueWaiters(cache, {3}, 1, destructionStarted);
    EXPECT_EQ(calls.load(), 1) << "a new resource was made while the old one was being destroyed";
    destructionMayEnd.countDown();
    releaser.join();
    this->joinAll();

    ASSERT_TRUE(this->results[0]);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(this->census.mostAtOnce.load(), 1) << "two resources of one key were alive at once";
    EXPECT_EQ(cache.count(), 1);
}

// The first factory call throws once the others wait; its caller sees the exception, and
// the waiters look again: one of them makes the resource, which all of them get.
TYPED_TEST(ConcurrentCache, ThrowingFactoryReleasesItsWaiters) {
    constexpr int waiters = 4;
    Latch factoryStarted(1);
    Latch factoryMayThrow(1);
    std::atomic<int> calls{0};
    typename TestFixture::Cache cache([&](const WatchedKey& key) {
        if (++calls == 1) {
            factoryStarted.countDown();
            EXPECT_TRUE(factoryMayThrow.waitFor());
            throw std::runtime_error("factory failed");
        }
        return boost::shared_ptr<Counted>(new Counted(this->census, key.id));
    });

    bool makerFailed = false;
    std::thread maker([&] {
        try {
            cache.get({5});
        } catch (const std::runtime_error&) {
            makerFailed = true;
        }
    });
    this->queueWaiters(cache, {5}, waiters, factoryStarted);
    factoryMayThrow.countDown();
    maker.join();
    this->joinAll();

    EXPECT_TRUE(makerFailed);
    EXPECT_EQ(this->failures.load(), 0);
    EXPECT_EQ(calls.load(), 2);
    for (const auto& result : this->results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result, this->results[0]);
    }
}

// Two misses on different keys, each factory waiting until the other has started: they
// finish only if neither factory runs under a lock that the other miss needs.
TYPED_TEST(ConcurrentCache, MissesOnDifferentKeysRunTheirFactoriesAtOnce) {
    Latch bothStarted(2);
    std::atomic<int> overlapping{0};
    typename TestFixture::Cache cache([&](const WatchedKey& key) {
        bothStarted.countDown();
        if (bothStarted.waitFor()) ++overlapping;
        return boost::shared_ptr<Counted>(new Counted(this->census, key.id));
    });
    std::thread first([&] { cache.get({1}); });
    std::thread second([&] { cache.get({2}); });
    first.join();
    second.join();
    EXPECT_EQ(overlapping.load(), 2);
}

// On the thread that is making or destroying a key's resource, a get for that key is
// refused at once (an empty handle), where waiting would wait for itself; other keys are
// served as usual, from the same cache.
TYPED_TEST(ConcurrentCache, KeyBusyOnTheCallingThreadIsRefused) {
    boost::shared_ptr<Counted> askedByFactory;
    boost::shared_ptr<Counted> askedByDestructor;
    boost::shared_ptr<Counted> otherKeyFromDestructor;
    typename TestFixture::Cache* self = nullptr;
    struct Asking : Counted {
        Asking(Census& census, int key, std::function<void()> onDestroy)
            : Counted(census, key), onDestroy(std::move(onDestroy)) {}
        ~Asking() override { onDestroy(); }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;
        Asking(Asking&&) = delete;
        Asking& operator=(Asking&&) = delete;
        std::function<void()> onDestroy;
    };
    typename TestFixture::Cache cache([&](const WatchedKey& key) -> boost::shared_ptr<Counted> {
        if (key.id != 1) return boost::shared_ptr<Counted>(new Counted(this->census, key.id));
        askedByFactory = self->get({1});
        return boost::shared_ptr<Counted>(new Asking(this->census, key.id, [&] {
            askedByDestructor = self->get({1});
            otherKeyFromDestructor = self->get({2});
        }));
    });
    self = &cache;

    boost::shared_ptr<Counted> made = cache.get({1});
    ASSERT_TRUE(made);
    EXPECT_FALSE(askedByFactory);
    made.reset();
    EXPECT_FALSE(askedByDestructor);
    EXPECT_TRUE(otherKeyFromDestructor);
    EXPECT_EQ(cache.count(), 1);
    otherKeyFromDestructor.reset();
    EXPECT_EQ(cache.count(), 0);
}

// Many threads get, hold and release random keys of a small key space, through a list
// cache whose factory gets images from an image cache, and straight from the image cache.
// At no moment may a key have two live resources, and every factory call must make one.
// The handles' own reference counts decide when a resource dies, so each family is tried.
template <class Set>
class ConcurrentStress : public ConcurrentCache<Set> {};
TYPED_TEST_SUITE(ConcurrentStress, ThreadSafeSets, OptionSetName);

TYPED_TEST(ConcurrentStress, StressNeverTwoLiveResourcesPerKey) {
    constexpr int threadCount = 8;
    constexpr int rounds = 20000;
    constexpr int keys = Census::keyCount;
    Census& census = this->census;
    Census listCensus;
    using Handle = HandleOf<TypeParam, Counted>;
    using Images = typename TypeParam::template Cache<ImageKey, Counted>;
    using Lists = typename TypeParam::template Cache<ImageListKey, Counted>;
    std::atomic<int> imageCalls{0};
    std::atomic<int> listCalls{0};
    Images images([&](const ImageKey& key) {
        ++imageCalls;
        return Handle(new Counted(census, key.get<1>()));
    });
    Lists listCache([&](const ImageListKey& key) {
        ++listCalls;
        Handle list(new Counted(listCensus, key.get<1>().front()));
        for (const int index : key.get<1>()) list->holds.emplace_back(images.get(ImageKey("car", index)));
        return list;
    });

    Latch start(threadCount);
    std::atomic<int> wrong{0};
    for (int thread = 0; thread < threadCount; ++thread) {
        this->threads.emplace_back([&, thread] {
            std::mt19937 random(static_cast<unsigned>(thread) + 1);
            std::uniform_int_distribution<int> pick(0, keys - 1);
            std::vector<Handle> held(4);
            start.countDown();
            start.waitFor();
            for (int round = 0; round < rounds; ++round) {
                const int key = pick(random);
                Handle& slot = held[static_cast<std::size_t>(round) % held.size()];
                if (round % 3 == 0) {
                    slot = listCache.get(ImageListKey("car", {key, (key + 1) % keys, (key + 5) % keys}));
                } else {
                    slot = images.get(ImageKey("car", key));
                }
                if (!slot || slot->key != key) ++wrong;
            }
        });
    }
    this->joinAll();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(census.mostAtOnce.load(), 1) << "an image key had two live resources at once";
    EXPECT_EQ(listCensus.mostAtOnce.load(), 1) << "a list key had two live resources at once";
    EXPECT_EQ(imageCalls.load(), census.made.load());
    EXPECT_EQ(listCalls.load(), listCensus.made.load());
    EXPECT_GT(census.made.load(), keys) << "the keys never died and came back: the test proved little";
    EXPECT_EQ(images.count(), 0);
    EXPECT_EQ(listCache.count(), 0);
    for (const auto& alive : census.alive) EXPECT_EQ(alive.load(), 0);
}

// A key whose comparison is slow (a long payload) and reports that it has begun.
struct SlowKey {
    int id;
    std::vector<int> payload;
};

std::atomic<Latch*> comparisonsBegun{nullptr};

bool operator==(const SlowKey& left, const SlowKey& right) {
    if (Latch* const latch = comparisonsBegun.load()) latch->countDown();
    return left.id == right.id && left.payload == right.payload;
}

std::size_t hash_value(const SlowKey& key) {
    return boost::hash<int>()(key.id);
}

struct Dying {
    Dying(Latch& started, Latch& mayEnd) : started(started), mayEnd(mayEnd) {}
    ~Dying() {
        started.countDown();
        EXPECT_TRUE(mayEnd.waitFor());
    }
    Dying(const Dying&) = delete;
    Dying& operator=(const Dying&) = delete;
    Latch& started;
    Latch& mayEnd;
};

// A get that finds the key's resource dying waits, and must be woken when the entry goes,
// even when the entry goes while the get is still comparing the key under the key's lock.
// Each round: the resource's destructor starts and blocks; one thread gets the key, and its
// second comparison (the one under the key's lock) lets the destructor end while the long
// comparison goes on. Nobody else touches the key afterwards, so a wake-up lost then is lost
// for good, and the round never finishes.
// The striped index holds the key's lock through the comparison, so there the entry goes
// only once the get waits: what the test proves of it is that the wait is woken.
template <class Set>
class ConcurrentCacheEdges : public SettledTest<Set> {};
TYPED_TEST_SUITE(ConcurrentCacheEdges, ThreadSafeIndexes, OptionSetName);

TYPED_TEST(ConcurrentCacheEdges, GetComparingTheKeyWhileItsEntryGoesIsWoken) {
    constexpr int rounds = 20;
    const SlowKey key{7, std::vector<int>(1 << 20, 3)};
    using Cache = typename TypeParam::template Cache<SlowKey, Dying>;
    Cache* self = nullptr;
    Latch* started = nullptr;
    Latch* mayEnd = nullptr;
    Cache cache([&](const SlowKey&) { return boost::shared_ptr<Dying>(new Dying(*started, *mayEnd)); });
    self = &cache;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Latch destructionStarted(1);
        Latch destructionMayEnd(1);
        started = &destructionStarted;
        mayEnd = &destructionMayEnd;
        boost::shared_ptr<Dying> first = cache.get(key);
        ASSERT_TRUE(first);
        std::thread releaser([&first] { first.reset(); });
        ASSERT_TRUE(destructionStarted.waitFor());

        // The waiter's next resource must not block in its own destructor.
        Latch secondStarted(1);
        Latch secondMayEnd(0);
        started = &secondStarted;
        mayEnd = &secondMayEnd;
        // The waiter compares the key once in its hit path, then under the key's lock.
        Latch underLock(2);
        comparisonsBegun = &underLock;
        Latch got(1);
        boost::shared_ptr<Dying> second;
        std::thread waiter([&] {
            second = self->get(key);
            got.countDown();
        });
        ASSERT_TRUE(underLock.waitFor());
        comparisonsBegun = nullptr;
        destructionMayEnd.countDown();
        releaser.join();
        const bool woken = got.waitFor(std::chrono::seconds(10));
        EXPECT_TRUE(woken) << "the waiter was never woken after the entry went";
        // Another resource's publication wakes it, so that the test can end.
        boost::shared_ptr<Dying> rescue;
        if (!woken) rescue = cache.get(key);
        waiter.join();
        EXPECT_TRUE(second);
        second.reset();
        rescue.reset();
        if (!woken) break;
    }
}

// Growth of the tables, with keys that tell how often they are compared and whose hash may
// be the same for all of them, so that every key lands on one chain and one stripe.
struct GrowthKey {
    int id;
    bool collides;
};

std::atomic<long> growthKeyComparisons{0};

bool operator==(const GrowthKey& left, const GrowthKey& right) {
    growthKeyComparisons.fetch_add(1, std::memory_order_relaxed);
    return left.id == right.id;
}

std::size_t hash_value(const GrowthKey& key) {
    return key.collides ? 42 : boost::hash<int>()(key.id);
}

// Resources that count how many of themselves are alive per key, for a key space of any size.
struct KeyCensus {
    explicit KeyCensus(int keys) : alive(static_cast<std::size_t>(keys)) {}
    std::vector<std::atomic<int>> alive;
    std::atomic<int> twoAtOnce{0};
};

struct Tracked {
    Tracked(KeyCensus& census, int key) : census(census), key(key) {
        if (++census.alive[static_cast<std::size_t>(key)] > 1) ++census.twoAtOnce;
    }
    ~Tracked() { --census.alive[static_cast<std::size_t>(key)]; }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    KeyCensus& census;
    const int key;
};

template <class Set>
class ConcurrentGrowth : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<GrowthKey, Tracked>;
    using Handle = boost::shared_ptr<Tracked>;
};
TYPED_TEST_SUITE(ConcurrentGrowth, ThreadSafeIndexes, OptionSetName);

// Once the tables have grown many times over, a hit still finds its key at the first
// comparison: no key was lost or left behind in a chain, and a hit compares the hash before
// the key, so other keys on its chain cost no comparison.
TYPED_TEST(ConcurrentGrowth, AfterGrowingEveryHitComparesItsKeyOnce) {
    constexpr int keys = 3000;
    KeyCensus census(keys);
    typename TestFixture::Cache cache(
        [&](const GrowthKey& key) { return typename TestFixture::Handle(new Tracked(census, key.id)); });
    std::vector<typename TestFixture::Handle> held;
    held.reserve(keys);
    for (int id = 0; id < keys; ++id) held.push_back(cache.get({id, false}));

    std::vector<int> wrongComparisons;
    int wrongHandles = 0;
    for (int id = 0; id < keys; ++id) {
        const long before = growthKeyComparisons.load();
        const bool same = cache.get({id, false}) == held[static_cast<std::size_t>(id)];
        if (growthKeyComparisons.load() - before != 1) wrongComparisons.push_back(id);
        if (!same) ++wrongHandles;
    }
    EXPECT_EQ(wrongHandles, 0);
    EXPECT_TRUE(wrongComparisons.empty())
        << wrongComparisons.size() << " keys, the first " << wrongComparisons[0];
    EXPECT_EQ(cache.count(), keys);
}

// Readers hit keys made beforehand, without a pause, while other threads make, release and
// make again keys of their own, so that the tables grow many times under the readers and
// entries die while they grow. A reader must get the very resource it holds every time, and
// no key may ever have two live resources. Both cases run: keys spread over the table, and
// keys that all share one chain and one stripe.
TYPED_TEST(ConcurrentGrowth, ReadersFindEveryLiveKeyWhileTheTableGrowsAndEntriesDie) {
    struct Case {
        const char* name;
        bool collides;
        int keysPerMaker;
    };
    for (const Case& shape : {Case{"spread keys", false, 3000}, Case{"keys on one chain", true, 150}}) {
        SCOPED_TRACE(shape.name);
        constexpr int readers = 3;
        constexpr int makers = 3;
        constexpr int readKeys = 32;
        const int keys = readKeys + makers * shape.keysPerMaker;
        KeyCensus census(keys);
        typename TestFixture::Cache cache(
            [&](const GrowthKey& key) { return typename TestFixture::Handle(new Tracked(census, key.id)); });
        std::vector<typename TestFixture::Handle> held;
        held.reserve(readKeys);
        for (int id = 0; id < readKeys; ++id) held.push_back(cache.get({id, shape.collides}));

        Latch start(readers + makers);
        std::atomic<int> makersLeft{makers};
        std::atomic<long> wrongHits{0};
        std::atomic<long> hits{0};
        std::atomic<int> wrongMade{0};
        std::vector<std::thread> threads;
        threads.reserve(readers + makers);
        for (int reader = 0; reader < readers; ++reader) {
            threads.emplace_back([&, reader] {
                start.countDown();
                start.waitFor();
                // A round of the held keys at least, so that a reader scheduled late, as on
                // two cores, still hits; then on while the makers make.
                for (int done = 0; done < readKeys || makersLeft.load() > 0; ++done) {
                    const int id = (reader + done) % readKeys;
                    if (cache.get({id, shape.collides}) != held[static_cast<std::size_t>(id)]) ++wrongHits;
                    ++hits;
                }
            });
        }
        std::vector<std::vector<typename TestFixture::Handle>> kept(makers);
        for (int maker = 0; maker < makers; ++maker) {
            threads.emplace_back([&, maker] {
                start.countDown();
                start.waitFor();
                const int first = readKeys + maker * shape.keysPerMaker;
                auto& mine = kept[static_cast<std::size_t>(maker)];
                for (int id = first; id < first + shape.keysPerMaker; ++id) {
                    typename TestFixture::Handle made = cache.get({id, shape.collides});
                    if (!made || made->key != id) ++wrongMade;
                    // Every third one dies at once, and its key is made again.
                    if (id % 3 == 0) {
                        made.reset();
                        made = cache.get({id, shape.collides});
                        if (!made || made->key != id) ++wrongMade;
                    }
                    if (id % 2 == 0) mine.push_back(std::move(made));
                }
                --makersLeft;
            });
        }
        for (std::thread& thread : threads) thread.join();

        EXPECT_EQ(wrongHits.load(), 0) << "of " << hits.load() << " hits";
        EXPECT_GT(hits.load(), 0);
        EXPECT_EQ(wrongMade.load(), 0);
        EXPECT_EQ(census.twoAtOnce.load(), 0) << "a key had two live resources at once";
        std::size_t keptCount = held.size();
        for (const auto& mine : kept) keptCount += mine.size();
        EXPECT_EQ(cache.count(), static_cast<int>(keptCount));
        for (const auto& mine : kept)
            for (const auto& handle : mine) EXPECT_EQ(cache.get({handle->key, shape.collides}), handle);
    }
}

#ifndef REGISTRY_TESTS_WITHOUT_RCU
struct Item {
    int value = 0;
};

// A key that notes, at each comparison, whether it runs inside an RCU read section: an entry
// that a lookup touches outside one may be freed under it.
struct CheckedKey {
    int id;
};

std::atomic<int> comparisons{0};
std::atomic<int> comparisonsOutsideASection{0};

bool operator==(const CheckedKey& left, const CheckedKey& right) {
    ++comparisons;
    if (!rcu_read_ongoing()) ++comparisonsOutsideASection;
    return left.id == right.id;
}

std::size_t hash_value(const CheckedKey& key) {
    return boost::hash<int>()(key.id);
}

// The hit path's lookup, and the miss's lookup under the key's lock (reached here by a factory
// asking for its own key, which is refused), compare the key inside a read section.
TEST(LockFreeCacheEdges, LookupsCompareKeysInsideAReadSection) {
    using Cache = registry::RessourceCache<CheckedKey, Item, ThreadSafe<registry::BoostHandles>::Options>;
    Cache* self = nullptr;
    boost::shared_ptr<Item> askedByFactory;
    Cache cache([&](const CheckedKey& key) {
        askedByFactory = self->get(key);
        return boost::shared_ptr<Item>(new Item);
    });
    self = &cache;
    comparisons = 0;
    comparisonsOutsideASection = 0;

    const boost::shared_ptr<Item> made = cache.get({1});
    EXPECT_FALSE(askedByFactory);
    const int ofTheMiss = comparisons.load();
    EXPECT_EQ(cache.get({1}), made);
    EXPECT_GE(ofTheMiss, 2) << "the factory's get never compared the key: the test proved little";
    EXPECT_GT(comparisons.load(), ofTheMiss) << "the hit never compared the key: the test proved little";
    EXPECT_EQ(comparisonsOutsideASection.load(), 0);
}

// Keys that count the copies the cache makes of them (a key made by the test is no copy),
// and those destroyed on the test's own thread.
struct TracedKey {
    explicit TracedKey(int id) : id(id) {}
    TracedKey(const TracedKey& other) : id(other.id), copy(true) { ++copiesAlive; }
    // A copy moved from is no copy any more: its destruction tells nothing.
    TracedKey(TracedKey&& other) noexcept : id(other.id), copy(other.copy) { other.copy = false; }
    TracedKey& operator=(const TracedKey&) = delete;
    TracedKey& operator=(TracedKey&&) = delete;
    ~TracedKey() {
        if (!copy) return;
        --copiesAlive;
        if (std::this_thread::get_id() == testThread) ++copiesDestroyedOnTheTestThread;
    }

    const int id;
    bool copy = false;

    static inline std::atomic<int> copiesAlive{0};
    static inline std::atomic<int> copiesDestroyedOnTheTestThread{0};
    static inline std::thread::id testThread;
};

bool operator==(const TracedKey& left, const TracedKey& right) {
    return left.id == right.id;
}
std::size_t hash_value(const TracedKey& key) {
    return boost::hash<int>()(key.id);
}

// An entry leaves its chain when its resource dies, and is freed once no reader can hold it
// any more: by a later drop on its thread, by the cache's end, or by waitForDroppedEntries().
class LockFreeDroppedEntries : public ::testing::Test {
protected:
    using Cache = registry::RessourceCache<TracedKey, Item, ThreadSafe<registry::BoostHandles>::Options>;

    void SetUp() override {
        registry::waitForDroppedEntries();
        TracedKey::copiesAlive = 0;
        TracedKey::copiesDestroyedOnTheTestThread = 0;
        TracedKey::testThread = std::this_thread::get_id();
    }
    void TearDown() override {
        registry::waitForDroppedEntries();
        EXPECT_EQ(TracedKey::copiesAlive.load(), 0);
    }

    static boost::shared_ptr<Item> make(const TracedKey& key) {
        return boost::shared_ptr<Item>(new Item{key.id});
    }
};

// Were entries freed on liburcu's thread alone, the releasing thread's allocator would lose
// them to another thread's, one by one. Enough drops that stripes ask for the grace periods
// of their batches; once those are over, the next drop on such a stripe frees its batch. (A
// batch may also be freed before, or be handed over to liburcu's thread, if the stripe's next
// batch grew to its limit meanwhile: hence the rounds.)
TEST_F(LockFreeDroppedEntries, ADropFreesEarlierOnesOnItsOwnThread) {
    constexpr int drops = 3000;
    Cache cache(&make);
    int id = 0;
    bool freedByADrop = false;
    for (int round = 0; round < 10 && !freedByADrop; ++round) {
        for (int drop = 0; drop < drops; ++drop) static_cast<void>(cache.get(TracedKey(id++)));
        registry::detail::GracePeriods::awaitAsked();
        const int freedBefore = TracedKey::copiesDestroyedOnTheTestThread.load();
        static_cast<void>(cache.get(TracedKey(id++)));
        for (int drop = 0; drop < drops; ++drop) static_cast<void>(cache.get(TracedKey(id++)));
        freedByADrop = TracedKey::copiesDestroyedOnTheTestThread.load() > freedBefore;
    }
    EXPECT_TRUE(freedByADrop);
    EXPECT_EQ(cache.count(), 0);
}

// The cache's end frees the entries of the resources that outlive it, and those dropped
// before, on the destroying thread, those whose grace periods were asked for included.
TEST_F(LockFreeDroppedEntries, TheCachesEndFreesItsEntries) {
    constexpr int stripes = 64;
    std::vector<boost::shared_ptr<Item>> outliving;
    {
        Cache cache(&make);
        for (int id = 0; id < 3000; ++id) {
            boost::shared_ptr<Item> item = cache.get(TracedKey(id));
            if (id % 3 == 0) outliving.push_back(std::move(item));
        }
        ASSERT_GT(TracedKey::copiesAlive.load(), stripes);
    }
    EXPECT_EQ(TracedKey::copiesAlive.load(), 0);
    outliving.clear();
}

// Inside a read section (a program's own, around code that ends the cache) the cache's end
// cannot wait for a grace period, which would wait for that very section: it leaves every
// entry to liburcu's thread, which frees none of them before the section ends.
TEST_F(LockFreeDroppedEntries, TheCachesEndInsideAReadSectionLeavesItsEntriesToLiburcu) {
    constexpr int keys = 100;
    auto cache = std::make_unique<Cache>(&make);
    for (int id = 0; id < keys; ++id) static_cast<void>(cache->get(TracedKey(id)));
    rcu_read_lock();
    cache.reset();
    const int leftInTheSection = TracedKey::copiesAlive.load();
    rcu_read_unlock();
    EXPECT_EQ(leftInTheSection, keys);
}

// Dropped entries that wait for a grace period, on every thread that dropped them, are freed
// by the time waitForDroppedEntries() returns, the cache still alive: enough of them that
// each stripe has had batches wait for their grace periods. Either before those are over,
// or after.
TEST_F(LockFreeDroppedEntries, WaitingFreesWhatEveryThreadDropped) {
    for (const bool periodsOver : {false, true}) {
        SCOPED_TRACE(periodsOver ? "grace periods over" : "grace periods may be under way");
        Cache cache(&make);
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&cache, thread] {
                for (int id = 0; id < 5000; ++id)
                    static_cast<void>(cache.get(TracedKey(thread * 10000 + id)));
            });
        }
        for (std::thread& thread : threads) thread.join();
        if (periodsOver) registry::detail::GracePeriods::awaitAsked();
        ASSERT_GT(TracedKey::copiesAlive.load(), 0)
            << "every entry was freed already: the test proved little";
        registry::waitForDroppedEntries();
        EXPECT_EQ(TracedKey::copiesAlive.load(), 0);
    }
}

// A key that holds a handle of the same cache: destroying the key may release the last handle
// of another resource, whose death locks its stripe.
struct HoldingKey {
    int id;
    boost::shared_ptr<Item> held;
};

bool operator==(const HoldingKey& left, const HoldingKey& right) {
    return left.id == right.id;
}
// The key's id as its hash, so that the test knows which keys share a stripe: keys a multiple
// of the stripe count apart. A stripe's first batch asks for its grace period at its 32nd
// drop, and once that period is over, the next drop on the stripe frees it.
struct IdAsHash {
    template <class Key>
    std::size_t operator()(const Key& key) const {
        return static_cast<std::size_t>(key.id);
    }
};
constexpr int stripesOfATable = 64;
constexpr int firstBatch = 32;

template <class Key>
using CacheHashingIds =
    registry::RessourceCache<Key, Item,
                             OptionSet<registry::BasicConcurrentHashedIndex<IdAsHash>,
                                       registry::IndexDefaultLifetime, registry::BoostHandles>::Options>;

// A drop that frees its stripe's batch destroys the keys with no lock of the stripe held: one of
// them releases the last handle of a resource of that very stripe, which then dies as any other.
TEST(LockFreeDroppedEntriesKeys, AFreedKeyMayReleaseAResourceOfItsOwnStripe) {
    CacheHashingIds<HoldingKey> cache(
        [](const HoldingKey& key) { return boost::shared_ptr<Item>(new Item{key.id}); });
    boost::shared_ptr<Item> heldByAKey = cache.get(HoldingKey{0, nullptr});
    const boost::weak_ptr<Item> watched = heldByAKey;
    for (int drop = 1; drop <= firstBatch; ++drop)
        static_cast<void>(cache.get(HoldingKey{drop * stripesOfATable, drop == 1 ? heldByAKey : nullptr}));
    heldByAKey.reset();
    ASSERT_FALSE(watched.expired()) << "the dropped entry's key holds the resource";
    registry::detail::GracePeriods::awaitAsked();
    static_cast<void>(cache.get(HoldingKey{(firstBatch + 1) * stripesOfATable, nullptr}));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(cache.count(), 0);
}

// The calling thread's id as the kernel numbers it, for what /proc says of it.
long kernelThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

// Waits until the thread `task` of this process sleeps in the kernel (a lock, a condition),
// as /proc shows: the state after the command name in parentheses, 'S'. False at the limit.
bool waitUntilAsleep(long task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const std::string path = "/proc/self/task/" + std::to_string(task) + "/stat";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        const std::size_t name = line.rfind(')');
        if (name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

// A key whose destructor, once its hold is armed, tells the test and waits until let go.
struct HeldKey {
    struct Hold {
        std::atomic<bool> armed{false};
        Latch destroying{1};
        Latch mayFinish{1};
    };
    HeldKey(int id, Hold* hold) : id(id), hold(hold) {}
    HeldKey(const HeldKey&) = default;
    // Moved from, it holds nothing back any more.
    HeldKey(HeldKey&& other) noexcept : id(other.id), hold(std::exchange(other.hold, nullptr)) {}
    HeldKey& operator=(const HeldKey&) = delete;
    HeldKey& operator=(HeldKey&&) = delete;
    ~HeldKey() {
        if (hold == nullptr || !hold->armed.exchange(false)) return;
        hold->destroying.countDown();
        EXPECT_TRUE(hold->mayFinish.waitFor());
    }
    int id;
    Hold* hold;
};

bool operator==(const HeldKey& left, const HeldKey& right) {
    return left.id == right.id;
}

// Thread A's drop frees its stripe's first batch, and a key of that batch holds on in its
// destructor. Meanwhile thread B's waitForDroppedEntries() waits for A to be done with the
// stripe: once A has freed the batch, B must go on by itself, with no other drop on the
// stripe to wake it. B is known to wait once the kernel says it sleeps: it has nothing
// else to wait for, liburcu having registered it beforehand.
TEST(LockFreeDroppedEntriesKeys, WaitingForABatchThatAnotherThreadFreesEndsOnceItIsFreed) {
    HeldKey::Hold hold;
    CacheHashingIds<HeldKey> cache(
        [](const HeldKey& key) { return boost::shared_ptr<Item>(new Item{key.id}); });
    for (int drop = 1; drop <= firstBatch; ++drop)
        static_cast<void>(cache.get(HeldKey(drop * stripesOfATable, drop == 1 ? &hold : nullptr)));
    // The first key's one copy left is its entry's, in the batch.
    hold.armed = true;
    registry::detail::GracePeriods::awaitAsked();
    std::thread freeing(
        [&] { static_cast<void>(cache.get(HeldKey((firstBatch + 1) * stripesOfATable, nullptr))); });
    const bool batchBeingFreed = hold.destroying.waitFor();

    std::atomic<long> waiterTask{0};
    Latch registered(1);
    Latch waited(1);
    std::thread waiter([&] {
        waiterTask = kernelThreadId();
        rcu_read_lock();
        rcu_read_unlock();
        registered.countDown();
        registry::waitForDroppedEntries();
        waited.countDown();
    });
    EXPECT_TRUE(registered.waitFor());
    const bool waiterAsleep = batchBeingFreed && waitUntilAsleep(waiterTask);
    const bool waitedBeforeTheBatchWasFreed = !waited.isOpen();
    hold.mayFinish.countDown();
    freeing.join();
    const bool waitEnded = waited.waitFor(std::chrono::seconds(10));
    // Another drop on the stripe wakes a waiter left behind, so that the test ends.
    if (!waitEnded) static_cast<void>(cache.get(HeldKey((firstBatch + 2) * stripesOfATable, nullptr)));
    waiter.join();

    ASSERT_TRUE(batchBeingFreed) << "the drop never freed the batch: the test proved nothing";
    ASSERT_TRUE(waiterAsleep) << "the waiter never slept: the test proved nothing";
    EXPECT_TRUE(waitedBeforeTheBatchWasFreed) << "the waiter did not wait for the batch";
    EXPECT_TRUE(waitEnded) << "the waiter was never told that the batch was freed";
}

// A key whose comparison with the watched id, once armed, stops until let go; and which
// notes whether a copy of the watched id was destroyed meanwhile.
struct ComparedKey {
    struct Watch {
        std::atomic<bool> armed{false};
        std::atomic<bool> comparing{false};
        std::atomic<bool> destroyedWhileCompared{false};
        Latch comparisonBegun{1};
        Latch mayGoOn{1};
    };
    static inline Watch* watch = nullptr;
    static constexpr int watchedId = 0;

    explicit ComparedKey(int id) : id(id) {}
    ComparedKey(const ComparedKey&) = default;
    ComparedKey(ComparedKey&&) = default;
    ComparedKey& operator=(const ComparedKey&) = delete;
    ComparedKey& operator=(ComparedKey&&) = delete;
    ~ComparedKey() {
        if (id == watchedId && watch != nullptr && watch->comparing.load())
            watch->destroyedWhileCompared = true;
    }
    int id;
};

bool operator==(const ComparedKey& left, const ComparedKey& right) {
    ComparedKey::Watch* const watch = ComparedKey::watch;
    if (left.id == ComparedKey::watchedId && watch != nullptr && watch->armed.exchange(false)) {
        watch->comparing = true;
        watch->comparisonBegun.countDown();
        EXPECT_TRUE(watch->mayGoOn.waitFor());
        watch->comparing = false;
    }
    return left.id == right.id;
}

// A reader compares the key of an entry, in its read section, while the entry's resource dies
// and enough entries of its stripe die after it that its batch waits for a grace period,
// and the drops after that look whether the period is over: it cannot be, and the entry's
// key must outlive the comparison. Every entry is made first, so that no growth of the table
// waits for the reader's section.
TEST(LockFreeDroppedEntriesKeys, AnEntryOutlivesTheReadSectionThatComparesItsKey) {
    ComparedKey::Watch watch;
    ComparedKey::watch = &watch;
    {
        CacheHashingIds<ComparedKey> cache(
            [](const ComparedKey& key) { return boost::shared_ptr<Item>(new Item{key.id}); });
        constexpr int drops = 3 * firstBatch;
        std::vector<boost::shared_ptr<Item>> held;
        for (int drop = 0; drop <= drops; ++drop)
            held.push_back(cache.get(ComparedKey(drop * stripesOfATable)));

        watch.armed = true;
        std::thread reader([&] { static_cast<void>(cache.get(ComparedKey(ComparedKey::watchedId))); });
        const bool comparing = watch.comparisonBegun.waitFor();
        for (boost::shared_ptr<Item>& item : held) item.reset();
        const bool destroyedBeforeTheSectionEnded = watch.destroyedWhileCompared.load();
        watch.mayGoOn.countDown();
        reader.join();

        ASSERT_TRUE(comparing) << "the reader never compared the key: the test proved nothing";
        EXPECT_FALSE(destroyedBeforeTheSectionEnded) << "an entry was freed under its reader";
    }
    ComparedKey::watch = nullptr;
}

#endif

}  // namespace
