// KeyHash as the tables see it: keys that differ in any element, in any position, must land
// apart in the low bits that pick a bucket and a stripe, and a key that is not a tuple must
// hash through the function it brings, boost's hash_value first.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <boost/tuple/tuple.hpp>

#include <registry/KeyHash.hpp>

#include "resources/ImageKey.hpp"
#include "resources/ImageListKey.hpp"

namespace {

// Keys whose own hash is a value the test chooses, by std::hash alone, by hash_value alone,
// or by both with different answers.
struct StdHashed {
    std::size_t value;
};
struct BoostHashed {
    std::size_t value;
};
std::size_t hash_value(const BoostHashed& key) {
    return key.value;
}
struct BothHashed {
    std::size_t value;
};
std::size_t hash_value(const BothHashed& key) {
    return key.value;
}

}  // namespace

template <>
struct std::hash<StdHashed> {
    std::size_t operator()(const StdHashed& key) const { return key.value; }
};
template <>
struct std::hash<BothHashed> {
    std::size_t operator()(const BothHashed& key) const { return ~key.value; }
};

namespace {

template <class Key>
std::size_t hashOf(const Key& key) {
    return registry::KeyHash()(key);
}

// Keys alike but in one element: the hash of the key with that element at `index`.
struct Family {
    const char* what;
    std::size_t (*hashOfKey)(int index);
};

// The largest number of hashes that share a bucket, the bucket chosen by the low bits.
std::size_t fullestBucket(const std::vector<std::size_t>& hashes, std::size_t buckets) {
    std::vector<std::size_t> load(buckets, 0);
    for (const std::size_t hash : hashes) ++load[hash & (buckets - 1)];
    return *std::max_element(load.begin(), load.end());
}

TEST(KeyHash, KeysThatDifferInOneElementSpreadOverTheLowBits) {
    constexpr std::size_t count = 4096;
    const Family families[] = {
        {"ImageKey, the index varies", [](int i) { return hashOf(ImageKey("car", i)); }},
        {"ImageListKey of one index, the index varies",
         [](int i) { return hashOf(ImageListKey("car", {i})); }},
        {"ImageListKey, the last of three indices varies",
         [](int i) {
             return hashOf(ImageListKey("car", {3, 1, i}));
         }},
        {"ImageListKey, the first of three indices varies",
         [](int i) {
             return hashOf(ImageListKey("car", {i, 1, 3}));
         }},
        {"a name and an element hashed by std::hash, the element varies",
         [](int i) {
             return hashOf(
                 boost::tuple<std::string, StdHashed>("car", StdHashed{static_cast<std::size_t>(i)}));
         }},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.what);
        std::vector<std::size_t> hashes;
        for (std::size_t i = 0; i < count; ++i) hashes.push_back(family.hashOfKey(static_cast<int>(i)));
        const std::unordered_set<std::size_t> distinct(hashes.begin(), hashes.end());
        EXPECT_GE(distinct.size(), count - count / 100) << "hashes collide";
        // 64 buckets are also the thread-safe cache's 64 stripes. A uniform spread puts 64 or
        // 4 keys in each, and a random one up to about 90 or 13: twice that is still a spread,
        // while a hash that ignores the element piles every key into one bucket.
        const struct {
            std::size_t buckets;
            std::size_t most;
        } tables[] = {{64, 192}, {1024, 32}};
        for (const auto& table : tables) {
            EXPECT_LE(fullestBucket(hashes, table.buckets), table.most)
                << "over " << table.buckets << " buckets";
        }
    }
}

struct Reordering {
    const char* what;
    std::size_t first;
    std::size_t second;
};

TEST(KeyHash, TheOrderOfTheElementsCounts) {
    using Names = boost::tuple<std::string, std::string>;
    const Reordering cases[] = {
        {"two names swapped", hashOf(Names("a", "b")), hashOf(Names("b", "a"))},
        {"two longer names swapped", hashOf(Names("car", "tree")), hashOf(Names("tree", "car"))},
        {"a name repeated, then another", hashOf(Names("car", "car")), hashOf(Names("tree", "tree"))},
        {"three numbers reversed", hashOf(boost::tuple<int, int, int>(1, 2, 3)),
         hashOf(boost::tuple<int, int, int>(3, 2, 1))},
        {"two indices of a list swapped", hashOf(ImageListKey("car", {1, 2})),
         hashOf(ImageListKey("car", {2, 1}))},
    };
    for (const Reordering& reordering : cases) {
        EXPECT_NE(reordering.first, reordering.second) << reordering.what;
    }
}

// What a key's hash must equal: that of a std::size_t whose boost hash is the same value.
struct Delegation {
    const char* what;
    std::size_t hashed;
    std::size_t value;
};

TEST(KeyHash, AKeyThatIsNotATupleHashesThroughItsOwnFunction) {
    const std::size_t small = 17;
    const std::size_t large = 987654321;
    ASSERT_NE(hashOf(small), hashOf(large));
    const Delegation cases[] = {
        {"std::hash only", hashOf(StdHashed{small}), small},
        {"std::hash only", hashOf(StdHashed{large}), large},
        {"hash_value only", hashOf(BoostHashed{small}), small},
        {"hash_value only", hashOf(BoostHashed{large}), large},
        {"hash_value before std::hash", hashOf(BothHashed{small}), small},
        {"hash_value before std::hash", hashOf(BothHashed{large}), large},
    };
    for (const Delegation& delegation : cases) {
        EXPECT_EQ(delegation.hashed, hashOf(delegation.value))
            << delegation.what << ", value " << delegation.value;
    }
}

TEST(KeyHash, ATupleElementHashesThroughItsOwnFunction) {
    using Reference = boost::tuple<std::string, std::size_t>;
    const std::size_t value = 4242;
    const Delegation cases[] = {
        {"std::hash only", hashOf(boost::tuple<std::string, StdHashed>("car", StdHashed{value})), value},
        {"hash_value only", hashOf(boost::tuple<std::string, BoostHashed>("car", BoostHashed{value})), value},
        {"hash_value before std::hash",
         hashOf(boost::tuple<std::string, BothHashed>("car", BothHashed{value})), value},
    };
    for (const Delegation& delegation : cases) {
        EXPECT_EQ(delegation.hashed, hashOf(Reference("car", delegation.value))) << delegation.what;
    }
}

}  // namespace
