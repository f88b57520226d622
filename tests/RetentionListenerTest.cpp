// Listeners over every index and lifetime, with retention and without: what they hear, in
// order, with the cause where they take it, on which thread, and that they may use the cache.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <registry/LeastRecentlyReleased.hpp>
#include <registry/RemovalCause.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"
#include "support/RetentionProbes.hpp"

namespace retention {
namespace {

TYPED_TEST_SUITE(RetentionTest, EveryOptionSet, OptionSetName);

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

}  // namespace
}  // namespace retention
