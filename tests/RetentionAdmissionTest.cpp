// Frequency admission over every index and lifetime: reused keys outlast a scan, a newcomer
// gets in only once used more often than the oldest member, and old uses are forgotten.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <registry/FrequencyAdmitted.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"
#include "support/RetentionProbes.hpp"

namespace retention {
namespace {

TYPED_TEST_SUITE(RetentionTest, EveryOptionSet, OptionSetName);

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

}  // namespace
}  // namespace retention
