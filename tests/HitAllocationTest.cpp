// A hit, a get on a live key, allocates nothing on the heap: not in the cache, whatever its
// options, not in the registries that forward to it, whatever the key type. Counts are exact, so unlike
// timings they belong in a test.
#include <algorithm>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/ImageKey.hpp"
#include "resources/ImageListKey.hpp"
#include "resources/ImageListRessources.hpp"
#include "resources/ImageRessources.hpp"
#include "support/CacheOptions.hpp"
#include "support/FailingNew.hpp"
#include "support/RegistryTest.hpp"

namespace {

struct Probe {
    int value = 0;
};

template <class Handle, class Key>
Handle makeProbe(const Key& /*key*/) {
    return Handle(new Probe);
}

// Gets every key once to make it live, then again: the second round must not allocate.
template <class Key, class Get>
long allocationsOfHits(const std::vector<Key>& keys, Get get) {
    std::vector<decltype(get(keys.front()))> held;
    held.reserve(keys.size());
    std::transform(keys.begin(), keys.end(), std::back_inserter(held), get);
    const long before = failing_new::allocations();
    for (const Key& key : keys) {
        const auto handle = get(key);
        if (!handle) return -1;
    }
    return failing_new::allocations() - before;
}

// Names longer than a short string's inline storage and lists of five: keys whose copies
// would allocate, so that a copy made on the way shows.
std::vector<ImageKey> imageKeys() {
    std::vector<ImageKey> keys;
    keys.reserve(64);
    for (int index = 0; index < 64; ++index) {
        keys.emplace_back(index % 2 == 0 ? "car" : "a-family-name-too-long-to-be-short", index);
    }
    return keys;
}

std::vector<ImageListKey> imageListKeys() {
    std::vector<ImageListKey> keys;
    keys.reserve(64);
    for (int first = 0; first < 64; ++first) {
        keys.emplace_back(first % 2 == 0 ? "car" : "a-family-name-too-long-to-be-short",
                          std::list<int>{first, first + 1, first + 2, first + 3, first + 4});
    }
    return keys;
}

template <class Options>
class HitAllocation : public SettledTest<Options> {};
TYPED_TEST_SUITE(HitAllocation, EveryOptionSet, OptionSetName);

TYPED_TEST(HitAllocation, CacheHitAllocatesNothing) {
    typename TypeParam::template Cache<ImageKey, Probe> images(
        &makeProbe<HandleOf<TypeParam, Probe>, ImageKey>);
    EXPECT_EQ(allocationsOfHits(imageKeys(), [&](const ImageKey& key) { return images.get(key); }), 0);

    typename TypeParam::template Cache<ImageListKey, Probe> lists(
        &makeProbe<HandleOf<TypeParam, Probe>, ImageListKey>);
    EXPECT_EQ(allocationsOfHits(imageListKeys(), [&](const ImageListKey& key) { return lists.get(key); }), 0);
}

TYPED_TEST(HitAllocation, CountAllocatesNothing) {
    typename TypeParam::template Cache<ImageListKey, Probe> lists(
        &makeProbe<HandleOf<TypeParam, Probe>, ImageListKey>);
    std::vector<HandleOf<TypeParam, Probe>> held;
    for (const ImageListKey& key : imageListKeys()) {
        HandleOf<TypeParam, Probe> probe = lists.get(key);
        if (held.size() % 2 == 0) held.push_back(probe);
    }
    const long before = failing_new::allocations();
    const int live = lists.count();
    EXPECT_EQ(failing_new::allocations(), before);
    EXPECT_EQ(live, static_cast<int>(held.size()));
}

using RegistryHitAllocation = RegistryTest;

TEST_F(RegistryHitAllocation, RegistryHitAllocatesNothing) {
    ImageRessources& images = ImageRessources::instance();
    EXPECT_EQ(allocationsOfHits(imageKeys(), [&](const ImageKey& key) { return images.get(key); }), 0);

    ImageListRessources& lists = ImageListRessources::instance();
    EXPECT_EQ(allocationsOfHits(imageListKeys(), [&](const ImageListKey& key) { return lists.get(key); }), 0);
}

}  // namespace
