/*
 * Exercises a cache with default options on one thread, through the handles it gives out, its live
 * count and the number of factory calls. Most tests build a fresh cache around a counting factory,
 * get keys, drop or hold the handles, then check whether the next get reused a resource or made
 * one. What a key gives depends on whether a handle to its resource is still held, so the order of
 * gets and resets is part of each test.
 */
#include <registry/RessourceCache.hpp>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/ref.hpp>
#include <boost/shared_ptr.hpp>

#include "resources/ImageKey.hpp"
#include "resources/ImageListKey.hpp"
#include "support/CountingFactory.hpp"
#include "support/ListKeyPairs.hpp"

namespace {

// The cache keeps a copy of its factory; boost::ref lets the test watch the original.
template <class Key>
struct CacheWithFactory {
    // Declared before the cache, which refers to it: members are built in this order and destroyed
    // in reverse, so the factory outlives the cache.
    CountingFactory<Key> factory;
    registry::RessourceCache<Key, Probe> cache{boost::ref(factory)};
};

TEST(RessourceCache, KeyGoesFromAbsentToLiveToExpiredAndBackToLive) {
    CacheWithFactory<ImageKey> subject;
    const ImageKey key("car", 2);
    EXPECT_EQ(subject.cache.count(), 0);

    boost::shared_ptr<Probe> first = subject.cache.get(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(subject.factory.calls, 1);
    EXPECT_EQ(subject.cache.count(), 1);
    EXPECT_EQ(first.use_count(), 1) << "the cache must not hold a strong handle";

    boost::shared_ptr<Probe> again = subject.cache.get(key);
    EXPECT_EQ(again.get(), first.get()) << "a live key hands out the same object";
    EXPECT_EQ(subject.factory.calls, 1) << "a hit must not run the factory";
    EXPECT_EQ(first.use_count(), 2);

    // A weak handle sees the resource die without keeping it alive. Both strong handles, first and
    // again, must go before it expires.
    boost::weak_ptr<Probe> watch = first;
    first.reset();
    again.reset();
    EXPECT_TRUE(watch.expired()) << "releasing the last handle must destroy the resource";
    EXPECT_EQ(subject.cache.count(), 0);

    boost::shared_ptr<Probe> reborn = subject.cache.get(key);
    ASSERT_TRUE(reborn);
    EXPECT_EQ(subject.factory.calls, 2) << "an expired key is created anew";
    // The serial tells the new resource from the old one. Comparing addresses would not, since the
    // allocator may hand out the same memory again.
    EXPECT_EQ(reborn->serial, 2);
    EXPECT_EQ(subject.cache.count(), 1);
    EXPECT_EQ(reborn.use_count(), 1);
}

TEST(RessourceCache, CountSkipsExpiredEntriesAndKeepsThem) {
    CacheWithFactory<ImageKey> subject;
    std::vector<boost::shared_ptr<Probe>> held;
    held.reserve(6);
    for (int index = 0; index < 6; ++index) held.push_back(subject.cache.get(ImageKey("tree", index)));
    EXPECT_EQ(subject.cache.count(), 6);

    // Two of the six handles go, from the middle of the run, so four keys stay live.
    held[1].reset();
    held[4].reset();
    EXPECT_EQ(subject.cache.count(), 4);
    EXPECT_EQ(subject.cache.count(), 4) << "counting must not change what is counted";

    // Drops the four handles left; the vector keeps its capacity for the second round.
    held.clear();
    EXPECT_EQ(subject.cache.count(), 0);

    // The entries are still there: asking again re-creates each key exactly once.
    for (int index = 0; index < 6; ++index) held.push_back(subject.cache.get(ImageKey("tree", index)));
    // Six calls in the first round and six in the second, as no handle was left to serve a hit.
    EXPECT_EQ(subject.factory.calls, 12);
    EXPECT_EQ(subject.cache.count(), 6);
}

TEST(RessourceCache, EmptyFactoryGivesEmptyHandlesAndRecordsNothing) {
    registry::RessourceCache<ImageKey, Probe> cache{registry::RessourceCache<ImageKey, Probe>::Factory()};
    EXPECT_FALSE(cache.get(ImageKey("car", 2)));
    // The same key again: the first empty answer must not change the second.
    EXPECT_FALSE(cache.get(ImageKey("car", 2)));
    EXPECT_FALSE(cache.get(ImageKey("", -1)));
    EXPECT_EQ(cache.count(), 0);
}

TEST(RessourceCache, EmptyHandleFromTheFactoryIsPassedOnAndAskedForAgain) {
    CacheWithFactory<ImageKey> subject;
    subject.factory.returnsEmpty = true;
    EXPECT_FALSE(subject.cache.get(ImageKey("car", 2)));
    EXPECT_EQ(subject.cache.count(), 0);

    subject.factory.returnsEmpty = false;
    boost::shared_ptr<Probe> made = subject.cache.get(ImageKey("car", 2));
    ASSERT_TRUE(made) << "an entry recorded from an empty handle must count as expired";
    // The call that gave the empty handle counts too, so 1 + 1 = 2: the empty result was not
    // served again from the cache.
    EXPECT_EQ(subject.factory.calls, 2);
    EXPECT_EQ(subject.cache.count(), 1);
}

TEST(RessourceCache, ThrowingFactoryLeavesTheCacheAsItWas) {
    CacheWithFactory<ImageKey> subject;
    boost::shared_ptr<Probe> live = subject.cache.get(ImageKey("car", 1));
    // The temporary handle is the only one, so key 2 is expired from here on, beside key 1 live
    // and key 3 absent: the three states that the throwing factory then meets.
    subject.cache.get(ImageKey("car", 2)).reset();
    ASSERT_EQ(subject.cache.count(), 1);

    subject.factory.throws = true;
    EXPECT_THROW(subject.cache.get(ImageKey("car", 2)), std::runtime_error) << "expired key";
    EXPECT_THROW(subject.cache.get(ImageKey("car", 3)), std::runtime_error) << "absent key";
    EXPECT_EQ(subject.cache.count(), 1);
    EXPECT_EQ(subject.cache.get(ImageKey("car", 1)).get(), live.get())
        << "a hit needs no factory, even a broken one";

    subject.factory.throws = false;
    // A baseline taken after the throws, so that the check below counts just the two gets that
    // follow, whatever the failed calls added.
    const int callsBefore = subject.factory.calls;
    boost::shared_ptr<Probe> second = subject.cache.get(ImageKey("car", 2));
    boost::shared_ptr<Probe> third = subject.cache.get(ImageKey("car", 3));
    EXPECT_TRUE(second && third);
    EXPECT_EQ(subject.factory.calls, callsBefore + 2);
    EXPECT_EQ(subject.cache.count(), 3);
}

TEST(RessourceCache, ListKeysNameTheSameEntryOnlyWhenEqual) {
    for (const KeyPair& pair : listKeyPairs()) {
        SCOPED_TRACE(pair.what);
        // A new cache for each pair, so that calls and count start from zero and one pair cannot
        // hit another's entries.
        CacheWithFactory<ImageListKey> subject;
        boost::shared_ptr<Probe> first = subject.cache.get(pair.first);
        boost::shared_ptr<Probe> second = subject.cache.get(pair.second);
        // Both handles are still held, so equal addresses mean one shared resource and not memory
        // used again.
        EXPECT_EQ(first.get() == second.get(), pair.sameEntry);
        EXPECT_EQ(subject.factory.calls, pair.sameEntry ? 1 : 2);
        EXPECT_EQ(subject.cache.count(), pair.sameEntry ? 1 : 2);
        // Each key must find its own entry again, not its neighbour's.
        EXPECT_EQ(subject.cache.get(pair.first).get(), first.get());
        EXPECT_EQ(subject.cache.get(pair.second).get(), second.get());
    }
}

}  // namespace
