// Retention, statistics and listeners, over every index and lifetime: a released resource
// comes back as the same object until the bounds push it out; what is retained dies when it
// leaves; the counts and the listener's events say what happened, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <registry/CountStatistics.hpp>
#include <registry/FrequencyAdmitted.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/RemovalCause.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"

namespace {

// What the listener heard and what the resources saw, shared by every cache of a test.
struct Journal {
    void write(const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> read() {
        const std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    int alive = 0;
    std::thread::id lastDestroyer;
};

struct Probe {
    Probe(Journal& journal, std::string key, std::size_t weight)
        : journal(journal), key(std::move(key)), weight(weight) {
        ++journal.alive;
    }
    ~Probe() {
        --journal.alive;
        journal.lastDestroyer = std::this_thread::get_id();
        journal.write("destroyed " + key);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    Journal& journal;
    const std::string key;
    const std::size_t weight;
};

struct ProbeWeight {
    std::size_t operator()(const Probe& probe) const noexcept { return probe.weight; }
};

struct JournalListener {
    JournalListener() = default;
    explicit JournalListener(Journal& journal) : journal(&journal) {}
    void created(const std::string& key) { journal->write("created " + key); }
    void died(const std::string& key) { journal->write("died " + key); }
    void evicted(const std::string& key) { journal->write("evicted " + key); }
    Journal* journal = nullptr;
};

template <class Set, class Eviction = registry::LeastRecentlyReleased>
using Retaining = Extended<Set, registry::RetainReleased<Eviction, ProbeWeight>, registry::CountStatistics,
                           JournalListener>;

template <class Set>
class RetentionTest : public SettledTest<Set> {
protected:
    using Options = Retaining<Set>;
    using Cache = typename Options::template Cache<std::string, Probe>;
    using Handle = HandleOf<Set, Probe>;

    // Resources weigh as many units as their key has characters.
    std::unique_ptr<Cache> makeCache(registry::RetentionLimits limits) {
        return std::make_unique<Cache>(
            [this](const std::string& key) { return Handle(new Probe(journal, key, key.size())); }, limits,
            JournalListener(journal));
    }

    // Gets each key in turn and lets it go at once.
    template <class AnyCache>
    static void useOnce(AnyCache& cache, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) cache.get(key).reset();
    }

    Journal journal;
};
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

TYPED_TEST(RetentionTest, ListenerHearsEachEventInOrder) {
    auto cache = this->makeCache(registry::RetentionLimits(1));
    {
        const auto a = cache->get("a");
        const auto again = cache->get("a");
    }
    this->useOnce(*cache, {"b", "a"});
    cache->clearRetained();
    EXPECT_EQ(this->journal.alive, 0);
    const std::vector<std::string> expected = {
        "created a",                                          // a made, then kept on release
        "created b", "evicted a",   "destroyed a", "died a",  // b pushes a out
        "created a", "evicted b",   "destroyed b", "died b",  // and a b
        "evicted a", "destroyed a", "died a",                 // cleared
    };
    EXPECT_EQ(this->journal.read(), expected);
    EXPECT_EQ(cache->statistics().evictions, 3U);
}

TYPED_TEST(RetentionTest, ListenerWithoutRetentionHearsTheLastRelease) {
    using Options = Extended<TypeParam, registry::NoRetention, registry::NoStatistics, JournalListener>;
    typename Options::template Cache<std::string, Probe> cache(
        [this](const std::string& key) {
            return typename TestFixture::Handle(new Probe(this->journal, key, 1));
        },
        JournalListener(this->journal));
    {
        const auto a = cache.get("a");
        const auto b = cache.get("b");
        EXPECT_EQ(cache.get("a"), a);
    }
    const std::vector<std::string> expected = {"created a", "created b",   "destroyed b",
                                               "died b",    "destroyed a", "died a"};
    EXPECT_EQ(this->journal.read(), expected);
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

// Where the listener of the next test reports, and the cache it asks from inside a call.
template <class Cache>
struct ListenerRecord {
    std::thread::id diedOn;
    std::thread::id destroyedBefore;
    bool servedOtherKey = false;
    Cache* cache = nullptr;
    Journal* journal = nullptr;
};

template <class Cache>
struct AskingListener {
    void created(const std::string& /*key*/) {}
    void died(const std::string& key) {
        record->diedOn = std::this_thread::get_id();
        record->destroyedBefore = record->journal->lastDestroyer;
        if (key == "a") record->servedOtherKey = static_cast<bool>(record->cache->get("b"));
    }
    void evicted(const std::string& /*key*/) {}
    ListenerRecord<Cache>* record = nullptr;
};

template <class Set>
struct ListeningCache {
    struct Options;
    using Cache = registry::RessourceCache<std::string, Probe, Options>;
    struct Options : Set::Options {
        using Listener = AskingListener<Cache>;
    };
};

// The listener hears a death on the thread that let go, after the destructor has run there,
// and may use the cache for another key from inside the call.
TYPED_TEST(RetentionTest, ListenerRunsOnTheReleasingThreadAndMayUseTheCache) {
    using Cache = typename ListeningCache<TypeParam>::Cache;
    ListenerRecord<Cache> record;
    record.journal = &this->journal;
    Cache cache(
        [this](const std::string& key) {
            return typename TestFixture::Handle(new Probe(this->journal, key, 1));
        },
        AskingListener<Cache>{&record});
    record.cache = &cache;
    typename TestFixture::Handle held = cache.get("a");
    std::thread::id releaser;
    std::thread([&] {
        releaser = std::this_thread::get_id();
        held.reset();
    }).join();
    EXPECT_EQ(record.diedOn, releaser);
    EXPECT_EQ(record.destroyedBefore, releaser)
        << "the resource's destructor runs on the releasing thread, first";
    EXPECT_TRUE(record.servedOtherKey) << "the listener may get another key";
}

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

TYPED_TEST(RetentionTest, FrequencyAdmissionKeepsReusedKeysThroughAScan) {
    using Frequent = Retaining<TypeParam, registry::FrequencyAdmitted>;
    using Cache = typename Frequent::template Cache<std::string, Probe>;
    Cache cache(
        [this](const std::string& key) {
            return typename TestFixture::Handle(new Probe(this->journal, key, 1));
        },
        registry::RetentionLimits(2), JournalListener(this->journal));
    for (int round = 0; round < 4; ++round) this->useOnce(cache, {"hot", "warm"});
    std::vector<std::string> scan;
    scan.reserve(50);
    for (int i = 0; i < 50; ++i) scan.push_back("scan" + std::to_string(i));
    this->useOnce(cache, scan);
    const std::size_t callsBefore = cache.statistics().factoryCalls;
    this->useOnce(cache, {"hot", "warm"});
    EXPECT_EQ(cache.statistics().factoryCalls, callsBefore)
        << "the scan must not have pushed out the reused keys";

    // A newcomer to a full set gets in once its key has come back more often than the oldest
    // member's: here on its third use, against members used once.
    cache.clearRetained();
    this->useOnce(cache, {"once", "twice"});
    this->useOnce(cache, {"often", "often", "often"});
    const std::size_t callsForOften = cache.statistics().factoryCalls;
    this->useOnce(cache, {"often"});
    EXPECT_EQ(cache.statistics().factoryCalls, callsForOften)
        << "a key come back often enough must be admitted";

    // Least recently released, for contrast, keeps the scan's last two.
    auto plain = this->makeCache(registry::RetentionLimits(2));
    for (int round = 0; round < 4; ++round) this->useOnce(*plain, {"hot", "warm"});
    this->useOnce(*plain, scan);
    const std::size_t plainBefore = plain->statistics().factoryCalls;
    this->useOnce(*plain, {"hot", "warm"});
    EXPECT_EQ(plain->statistics().factoryCalls, plainBefore + 2);
}

// A full set admits a newcomer only once its key has come back more often than the oldest
// member's: as often is not enough, or every one-off key would push out another.
TYPED_TEST(RetentionTest, FrequencyAdmissionWantsMoreUsesThanTheOldestMembers) {
    using Frequent = Retaining<TypeParam, registry::FrequencyAdmitted>;
    using Cache = typename Frequent::template Cache<std::string, Probe>;
    struct Case {
        const char* what;
        int memberUses;
        int newcomerUses;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"as often, once each", 1, 1, false},
        {"as often, twice each", 2, 2, false},
        {"less often", 3, 2, false},
        {"once more", 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cache cache(
            [this](const std::string& key) {
                return typename TestFixture::Handle(new Probe(this->journal, key, 1));
            },
            registry::RetentionLimits(1), JournalListener(this->journal));
        for (int use = 0; use < c.memberUses; ++use) this->useOnce(cache, {"member"});
        for (int use = 0; use < c.newcomerUses; ++use) this->useOnce(cache, {"newcomer"});
        const std::size_t callsBefore = cache.statistics().factoryCalls;
        this->useOnce(cache, {c.admitted ? "newcomer" : "member"});
        EXPECT_EQ(cache.statistics().factoryCalls, callsBefore)
            << (c.admitted ? "the newcomer must have been admitted" : "the member must have been kept");
    }
}

// The sketch halves its counts as samples of records pass, so that a key used often long ago
// yields, in the end, to the keys of now: past a dozen samples of one-off keys, the keys
// that were hot are pushed out.
TYPED_TEST(RetentionTest, FrequencySketchForgetsKeysUsedLongAgo) {
    using Frequent = Retaining<TypeParam, registry::FrequencyAdmitted>;
    typename Frequent::template Cache<std::string, Probe> cache(
        [this](const std::string& key) {
            return typename TestFixture::Handle(new Probe(this->journal, key, 1));
        },
        registry::RetentionLimits(2), JournalListener(this->journal));
    for (int round = 0; round < 15; ++round) this->useOnce(cache, {"hot", "warm"});
    for (int i = 0; i < 2000; ++i) this->useOnce(cache, {"scan" + std::to_string(i)});
    const std::size_t callsBefore = cache.statistics().factoryCalls;
    this->useOnce(cache, {"hot", "warm"});
    EXPECT_EQ(cache.statistics().factoryCalls, callsBefore + 2)
        << "the scan must have pushed out the keys of long ago";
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

// What a listener that takes the cause hears, and the resource that evicted gives it.
struct CauseJournal {
    void created(const std::string& key) { journal->write("created " + key); }
    void died(const std::string& key, registry::RemovalCause cause) {
        journal->write("died " + key + " " + name(cause));
    }
    void evicted(const std::string& key, const Probe& resource, registry::RemovalCause cause) {
        journal->write("evicted " + key + " " + name(cause) +
                       (resource.key == key ? "" : " (another's resource)"));
    }
    static std::string name(registry::RemovalCause cause) {
        switch (cause) {
            case registry::RemovalCause::released:
                return "released";
            case registry::RemovalCause::bounds:
                return "bounds";
            case registry::RemovalCause::cleared:
                return "cleared";
            case registry::RemovalCause::cacheEnded:
                return "cacheEnded";
        }
        return "?";
    }
    Journal* journal = nullptr;
};

// Only the cause, for evicted.
struct ShortCauseJournal {
    void created(const std::string& /*key*/) {}
    void died(const std::string& /*key*/) {}
    void evicted(const std::string& key, registry::RemovalCause cause) {
        journal->write("evicted " + key + " " + CauseJournal::name(cause));
    }
    Journal* journal = nullptr;
};

TYPED_TEST(RetentionTest, ListenerHearsWhyEachResourceLeft) {
    using Options =
        Extended<TypeParam, registry::RetainReleased<registry::LeastRecentlyReleased, ProbeWeight>,
                 registry::NoStatistics, CauseJournal>;
    using Cache = typename Options::template Cache<std::string, Probe>;
    const auto make = [this](const std::string& key) {
        return typename TestFixture::Handle(new Probe(this->journal, key, key.size()));
    };
    {
        Cache cache(make, registry::RetentionLimits(1, 2), CauseJournal{&this->journal});
        this->useOnce(cache, {"a", "b", "heavy", "c"});
        cache.clearRetained();
        cache.get("d").reset();
        cache.setRetentionLimits(registry::RetentionLimits(1, 0));
        cache.get("e").reset();
        cache.setRetentionLimits(registry::RetentionLimits(1));
        cache.get("f").reset();
    }
    TypeParam::settle();
    const std::vector<std::string> expected = {
        "created a",
        "created b",
        "evicted a bounds",
        "destroyed a",
        "died a bounds",
        "created heavy",
        "destroyed heavy",
        "died heavy released",  // too heavy to keep
        "created c",
        "evicted b bounds",
        "destroyed b",
        "died b bounds",
        "evicted c cleared",
        "destroyed c",
        "died c cleared",
        "created d",
        "evicted d bounds",
        "destroyed d",
        "died d bounds",  // the new bounds
        "created e",
        "destroyed e",
        "died e released",
        "created f",
        "evicted f cacheEnded",
        "destroyed f",
        "died f cacheEnded",
    };
    EXPECT_EQ(this->journal.read(), expected);

    using Short = Extended<TypeParam, registry::RetainReleased<>, registry::NoStatistics, ShortCauseJournal>;
    this->journal.clear();
    {
        typename Short::template Cache<std::string, Probe> cache(make, registry::RetentionLimits(1),
                                                                 ShortCauseJournal{&this->journal});
        this->useOnce(cache, {"a", "b"});
    }
    TypeParam::settle();
    const std::vector<std::string> heard = {"evicted a bounds", "destroyed a", "evicted b cacheEnded",
                                            "destroyed b"};
    EXPECT_EQ(this->journal.read(), heard);
}

// The causes alone, for a listener of any resource.
struct CauseOnlyJournal {
    void created(const std::string& /*key*/) {}
    void died(const std::string& key, registry::RemovalCause cause) {
        journal->write("died " + key + " " + CauseJournal::name(cause));
    }
    void evicted(const std::string& key, registry::RemovalCause cause) {
        journal->write("evicted " + key + " " + CauseJournal::name(cause));
    }
    Journal* journal = nullptr;
};

// The cache's end evicts what it retains, and a retained resource that holds another of the
// cache's lets go of it as it dies. Nothing is kept by then: the other one dies at once, as a
// release that no set kept, and not as one more member left at the end.
TYPED_TEST(RetentionTest, ReleaseDuringTheCachesEndIsNotRetained) {
    struct Holding {
        Holding(Journal& journal, const std::string& key) : probe(journal, key, 1) {}
        Probe probe;
        // Destroyed before the probe: the release is heard before the holder's destructor.
        HandleOf<TypeParam, Holding> other;
    };
    using Options = Extended<TypeParam, registry::RetainReleased<>, registry::NoStatistics, CauseOnlyJournal>;
    {
        typename Options::template Cache<std::string, Holding> cache(
            [this](const std::string& key) {
                return HandleOf<TypeParam, Holding>(new Holding(this->journal, key));
            },
            registry::RetentionLimits(1), CauseOnlyJournal{&this->journal});
        auto a = cache.get("a");
        a->other = cache.get("b");
        a.reset();
        ASSERT_EQ(cache.retainedCount(), 1U);
    }
    TypeParam::settle();
    EXPECT_EQ(this->journal.alive, 0);
    const std::vector<std::string> expected = {"evicted a cacheEnded", "destroyed b", "died b released",
                                               "destroyed a", "died a cacheEnded"};
    EXPECT_EQ(this->journal.read(), expected);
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

}  // namespace
