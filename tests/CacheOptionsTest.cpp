// What every option set of the cache promises alike, then what the reclaiming ones add.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/ImageKey.hpp"
#include "resources/ImageListKey.hpp"
#include "support/CacheOptions.hpp"
#include "support/CountingFactory.hpp"
#include "support/ListKeyPairs.hpp"

namespace {

template <class Options, class Key = ImageKey>
struct Subject {
    using Cache = typename Options::template Cache<Key, Probe>;
    CountingFactory<Key, HandleOf<Options, Probe>> factory;
    Cache cache{std::ref(factory)};
};

template <class Options>
class EveryCache : public SettledTest<Options> {};
TYPED_TEST_SUITE(EveryCache, EveryOptionSet, OptionSetName);

TYPED_TEST(EveryCache, SharesALiveResourceAndMakesItAgainAfterItDied) {
    Subject<TypeParam> subject;
    const ImageKey key("car", 2);

    HandleOf<TypeParam, Probe> first = subject.cache.get(key);
    ASSERT_TRUE(first);
    HandleOf<TypeParam, Probe> again = subject.cache.get(key);
    EXPECT_EQ(again.get(), first.get());
    EXPECT_EQ(subject.factory.calls, 1);
    EXPECT_EQ(subject.cache.count(), 1);
    EXPECT_EQ(first.use_count(), 2) << "the cache must not hold a strong handle";

    first.reset();
    again.reset();
    EXPECT_EQ(subject.factory.alive, 0) << "releasing the last handle must destroy the resource";
    EXPECT_EQ(subject.cache.count(), 0);

    HandleOf<TypeParam, Probe> reborn = subject.cache.get(key);
    ASSERT_TRUE(reborn);
    EXPECT_EQ(reborn->serial, 2);
    EXPECT_EQ(subject.cache.count(), 1);
}

TYPED_TEST(EveryCache, EmptyFactoryGivesEmptyHandles) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    Cache cache{typename Cache::Factory()};
    EXPECT_FALSE(cache.get(ImageKey("car", 2)));
    EXPECT_FALSE(cache.get(ImageKey("car", 2)));
    EXPECT_EQ(cache.count(), 0);
}

TYPED_TEST(EveryCache, EmptyHandleFromTheFactoryIsPassedOnAndAskedForAgain) {
    Subject<TypeParam> subject;
    subject.factory.returnsEmpty = true;
    const HandleOf<TypeParam, Probe> empty = subject.cache.get(ImageKey("car", 2));
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.use_count(), 0) << "the factory's empty handle came back wrapped";
    EXPECT_EQ(subject.cache.count(), 0);

    subject.factory.returnsEmpty = false;
    EXPECT_TRUE(subject.cache.get(ImageKey("car", 2)));
    EXPECT_EQ(subject.factory.calls, 2);
}

TYPED_TEST(EveryCache, ThrowingFactoryLeavesTheCacheAsItWas) {
    Subject<TypeParam> subject;
    const HandleOf<TypeParam, Probe> live = subject.cache.get(ImageKey("car", 1));
    subject.cache.get(ImageKey("car", 2)).reset();

    subject.factory.throws = true;
    EXPECT_THROW(subject.cache.get(ImageKey("car", 2)), std::runtime_error) << "dead key";
    EXPECT_THROW(subject.cache.get(ImageKey("car", 3)), std::runtime_error) << "absent key";
    EXPECT_THROW(subject.cache.get(ImageKey("car", 3)), std::runtime_error) << "the key must be free again";
    EXPECT_EQ(subject.cache.count(), 1);
    EXPECT_EQ(subject.cache.get(ImageKey("car", 1)), live);

    subject.factory.throws = false;
    const HandleOf<TypeParam, Probe> second = subject.cache.get(ImageKey("car", 2));
    const HandleOf<TypeParam, Probe> third = subject.cache.get(ImageKey("car", 3));
    EXPECT_TRUE(second && third);
    EXPECT_EQ(subject.cache.count(), 3);
}

// Enough keys to make every table grow several times, half of them released on the way:
// each key must still find its own resource, and only its own.
TYPED_TEST(EveryCache, ManyKeysEachFindTheirOwn) {
    Subject<TypeParam> subject;
    constexpr int keyCount = 3000;
    std::vector<HandleOf<TypeParam, Probe>> held;
    held.reserve(keyCount);
    for (int index = 0; index < keyCount; ++index) {
        held.push_back(subject.cache.get(ImageKey(index % 3 == 0 ? "car" : "tree", index)));
    }
    for (int index = 0; index < keyCount; index += 2) held[index].reset();
    EXPECT_EQ(subject.cache.count(), keyCount / 2);

    for (int index = 0; index < keyCount; ++index) {
        const HandleOf<TypeParam, Probe> got =
            subject.cache.get(ImageKey(index % 3 == 0 ? "car" : "tree", index));
        if (index % 2 == 1) {
            ASSERT_EQ(got, held[index]) << "key " << index;
        } else {
            ASSERT_EQ(got->serial, keyCount + index / 2 + 1) << "key " << index << " must be made anew";
        }
    }
    EXPECT_EQ(subject.factory.calls, keyCount + keyCount / 2);
}

TYPED_TEST(EveryCache, ListKeysNameTheSameEntryOnlyWhenEqual) {
    for (const KeyPair& pair : listKeyPairs()) {
        SCOPED_TRACE(pair.what);
        Subject<TypeParam, ImageListKey> subject;
        const HandleOf<TypeParam, Probe> first = subject.cache.get(pair.first);
        const HandleOf<TypeParam, Probe> second = subject.cache.get(pair.second);
        EXPECT_EQ(first.get() == second.get(), pair.sameEntry);
        EXPECT_EQ(subject.cache.count(), pair.sameEntry ? 1 : 2);
        EXPECT_EQ(subject.cache.get(pair.first), first);
        EXPECT_EQ(subject.cache.get(pair.second), second);
    }
}

template <class Options>
class ReclaimingCache : public EveryCache<Options> {};
TYPED_TEST_SUITE(ReclaimingCache, ReclaimingOptionSets, OptionSetName);

TYPED_TEST(ReclaimingCache, ResourceMayOutliveItsCache) {
    CountingFactory<ImageKey, HandleOf<TypeParam, Probe>> factory;
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    auto cache = std::make_unique<Cache>(std::ref(factory));
    HandleOf<TypeParam, Probe> survivor = cache->get(ImageKey("car", 1));
    HandleOf<TypeParam, Probe> other = cache->get(ImageKey("car", 2));
    cache.reset();
    EXPECT_EQ(factory.alive, 2);
    survivor.reset();
    other.reset();
    EXPECT_EQ(factory.alive, 0);
}

// A chain of resources of one cache, each holding the next; the first one's release takes
// the whole chain down, one destructor inside the other. Each factory asks its own cache
// for the next key.
TYPED_TEST(ReclaimingCache, ReleaseThatReleasesOthersOfTheSameCacheWorksToAnyDepth) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    constexpr int depth = 200;
    int alive = 0;
    int calls = 0;
    std::unique_ptr<Cache> cache;
    cache = std::make_unique<Cache>([&](const ImageKey& key) {
        ++calls;
        HandleOf<TypeParam, Probe> made(new Probe(key.get<1>(), alive));
        if (key.get<1>() + 1 < depth) made->holds.push_back(cache->get(ImageKey("chain", key.get<1>() + 1)));
        return made;
    });

    HandleOf<TypeParam, Probe> head = cache->get(ImageKey("chain", 0));
    EXPECT_EQ(cache->count(), depth);
    EXPECT_EQ(alive, depth);
    head.reset();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(cache->count(), 0);

    // And the keys are free again: the chain is made anew, whole.
    head = cache->get(ImageKey("chain", 0));
    EXPECT_EQ(calls, 2 * depth);
    EXPECT_EQ(cache->count(), depth);
}

// Lists over images, both caches reclaiming: the release of a list releases its images
// into the other cache, and both end empty.
TYPED_TEST(ReclaimingCache, ListCacheOverImageCache) {
    using Images = typename TypeParam::template Cache<ImageKey, Probe>;
    using Lists = typename TypeParam::template Cache<ImageListKey, Probe>;
    int alive = 0;
    Images images(
        [&](const ImageKey& key) { return HandleOf<TypeParam, Probe>(new Probe(key.get<1>(), alive)); });
    Lists lists([&](const ImageListKey& key) {
        HandleOf<TypeParam, Probe> list(new Probe(0, alive));
        for (const int index : key.get<1>()) list->holds.push_back(images.get(ImageKey(key.get<0>(), index)));
        return list;
    });

    HandleOf<TypeParam, Probe> first = lists.get(ImageListKey("car", {2, 3, 5}));
    HandleOf<TypeParam, Probe> second = lists.get(ImageListKey("car", {3, 5, 7}));
    EXPECT_EQ(images.count(), 4);
    EXPECT_EQ(lists.count(), 2);
    first.reset();
    EXPECT_EQ(images.count(), 3) << "car 2 was held by the first list alone";
    EXPECT_EQ(lists.count(), 1);
    second.reset();
    EXPECT_EQ(images.count(), 0);
    EXPECT_EQ(lists.count(), 0);
    EXPECT_EQ(alive, 0);
}

// A destructor that asks its own cache for its own key. One thread alone gets a new
// resource, made once the old one has no handle; a thread-safe cache refuses, since the key
// has a resource that is still being destroyed. Either way the old resource's entry, when
// it finally goes, must not take the new one's with it.
TYPED_TEST(ReclaimingCache, DestructorAskingForItsOwnKey) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    const ImageKey key("car", 1);
    int alive = 0;
    int calls = 0;
    HandleOf<TypeParam, Probe> askedInDestructor;
    bool asked = false;
    std::unique_ptr<Cache> cache;

    struct Asking : Probe {
        Asking(int serial, int& alive, std::function<void()> onDestroy)
            : Probe(serial, alive), onDestroy(std::move(onDestroy)) {}
        ~Asking() { onDestroy(); }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;
        Asking(Asking&&) = delete;
        Asking& operator=(Asking&&) = delete;
        std::function<void()> onDestroy;
    };
    cache = std::make_unique<Cache>([&](const ImageKey&) {
        ++calls;
        if (calls > 1) return HandleOf<TypeParam, Probe>(new Probe(calls, alive));
        return HandleOf<TypeParam, Probe>(new Asking(calls, alive, [&] {
            asked = true;
            askedInDestructor = cache->get(key);
        }));
    });

    { const HandleOf<TypeParam, Probe> first = cache->get(key); }
    ASSERT_TRUE(asked);
    if (TypeParam::refusesBusyKey) {
        EXPECT_FALSE(askedInDestructor);
        EXPECT_EQ(cache->count(), 0);
    } else {
        ASSERT_TRUE(askedInDestructor);
        EXPECT_EQ(askedInDestructor->serial, 2);
        EXPECT_EQ(cache->count(), 1) << "the old resource's entry took the new one's with it";
        EXPECT_EQ(cache->get(key), askedInDestructor);
    }
    askedInDestructor.reset();
    EXPECT_EQ(cache->count(), 0);
    EXPECT_EQ(alive, 0);
}

// A factory that asks its own cache for its own key, on its first call only: the key is
// reserved while its factory runs, so that get is refused, and the resource the factory
// makes is the key's only one, counted, and found again until its own release.
TYPED_TEST(ReclaimingCache, FactoryAskingForItsOwnKey) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    const ImageKey key("car", 1);
    int alive = 0;
    int calls = 0;
    HandleOf<TypeParam, Probe> inner;
    std::unique_ptr<Cache> cache;
    cache = std::make_unique<Cache>([&](const ImageKey& asked) {
        if (++calls == 1) inner = cache->get(asked);
        return HandleOf<TypeParam, Probe>(new Probe(calls, alive));
    });

    HandleOf<TypeParam, Probe> outer = cache->get(key);
    ASSERT_TRUE(outer);
    EXPECT_FALSE(inner) << "a second resource was made for a key whose factory was running";
    inner.reset();
    EXPECT_EQ(cache->count(), 1) << "releasing the inner resource took the outer one's entry";
    EXPECT_EQ(cache->get(key), outer);
    outer.reset();
    EXPECT_EQ(cache->count(), 0);
    EXPECT_EQ(alive, 0);
}

}  // namespace
