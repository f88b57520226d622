// Every allocation failing in turn. For each operation, the k-th allocation is made to
// throw, for k = 1, 2, ... until the operation gets through. Each time, std::bad_alloc
// must leave the operation, the registries must answer as if it had never been called,
// and everything it created must be gone again.
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include "app/Scenario.hpp"
#include "resources/ImageListRessources.hpp"
#include "resources/ImageRessources.hpp"
#include "support/CoutCapture.hpp"
#include "support/FailEachAllocation.hpp"
#include "support/FailingNew.hpp"
#include "support/GoldenTranscript.hpp"
#include "support/RegistryTest.hpp"

namespace {

// The objects whose trace lines do not balance: each creation line adds one, each
// destruction line takes one away. A destruction with no creation before it shows as -1.
std::map<std::string, int> unbalancedObjects(const Lines& lines) {
    // Views, not strings: a check may not allocate anything that outlives it.
    constexpr std::string_view creation = "     Auto : Creation ";
    constexpr std::string_view destruction = "     Auto : Destruction ";
    std::map<std::string, int> alive;
    for (const std::string& line : lines) {
        const std::string_view text = line;
        if (text.substr(0, creation.size()) == creation) {
            ++alive[line.substr(creation.size())];
        } else if (text.substr(0, destruction.size()) == destruction) {
            int& net = --alive[line.substr(destruction.size())];
            if (net < 0) return {{line, net}};
        }
    }
    for (auto entry = alive.begin(); entry != alive.end();) {
        entry = entry->second == 0 ? alive.erase(entry) : std::next(entry);
    }
    return alive;
}

void reportFailurePoints(const char* operation, long points) {
    ::testing::Test::RecordProperty("failure_points", static_cast<int>(points));
    std::cerr << operation << ": " << points << " allocations, each made to fail in turn\n";
}

class AllocationFailure : public RegistryTest {
protected:
    ImageRessources& images = ImageRessources::instance();
    ImageListRessources& lists = ImageListRessources::instance();
};

TEST_F(AllocationFailure, CapturingOutputAllocatesNothing) {
    const long before = failing_new::allocations();
    std::cout << "     Auto : Creation Image : x/image1.jpg" << std::endl;
    EXPECT_EQ(failing_new::allocations(), before);
    EXPECT_EQ(output.lines(), Lines({"     Auto : Creation Image : x/image1.jpg"}));
}

// An image get on a key that was never asked for, or whose image has died, in a family
// with one live image that must come through untouched. The family's name is longer than
// a short string's inline storage, so that building the path allocates too.
long imageGetSurvivesEveryFailure(CoutCapture& output, const std::string& family, bool expired) {
    ImageRessources& images = ImageRessources::instance();
    const boost::shared_ptr<Image> bystander = images.get(ImageKey(family, 1));
    const ImageKey key(family, 2);
    if (expired) images.get(key).reset();
    long blocksBefore = 0;
    boost::shared_ptr<Image> got;

    const long points = failEachAllocationInTurn(
        [&](long) {
            output.clear();
            blocksBefore = failing_new::liveBlocks();
        },
        [&] { got = images.get(key); },
        [&](long k) {
            const long blocks = failing_new::liveBlocks();
            const int count = images.count();
            const bool bystanderKept = images.get(ImageKey(family, 1)) == bystander;
            const bool balanced = unbalancedObjects(output.lines()).empty();
            EXPECT_FALSE(got) << at(k);
            EXPECT_TRUE(balanced) << at(k) << ":\n" << output.text();
            EXPECT_EQ(blocks, blocksBefore) << at(k) << ": the entry must stay as it was";
            EXPECT_EQ(count, 1) << at(k);
            EXPECT_TRUE(bystanderKept) << at(k);
        });

    EXPECT_TRUE(got);
    EXPECT_EQ(output.lines(), Lines({RegistryTest::created(family + "/image2.jpg")}));
    EXPECT_EQ(images.count(), 2);
    EXPECT_GT(points, 0);
    return points;
}

TEST_F(AllocationFailure, ImageGetOnAnAbsentKey) {
    const long points = imageGetSurvivesEveryFailure(output, "absent-key-family-with-a-long-name", false);
    reportFailurePoints("image get, absent key", points);
}

TEST_F(AllocationFailure, ImageGetOnAnExpiredKey) {
    const long points = imageGetSurvivesEveryFailure(output, "expired-key-family-with-a-long-name", true);
    reportFailurePoints("image get, expired key", points);
}

// Each attempt gets a family of its own, "l<k>", in which images 1 and 2 are alive, 3 has
// died, 4 and 5 were never asked for, and the list (1, 4, 3, 5, 2) was never asked for.
TEST_F(AllocationFailure, ImageListGetMixingLiveAndNewImages) {
    // What the image registry keeps of an image that was created and has died: its entry.
    const long blocksBeforeEntry = failing_new::liveBlocks();
    images.get(ImageKey("e", 1)).reset();
    const long blocksPerExpiredEntry = failing_new::liveBlocks() - blocksBeforeEntry;

    std::string family;
    ImageListKey key;
    std::vector<boost::shared_ptr<Image>> live;
    long blocksBefore = 0;
    boost::shared_ptr<ImageList> got;
    const auto path = [&](int index) { return family + "/image" + std::to_string(index) + ".jpg"; };

    const long points = failEachAllocationInTurn(
        [&](long k) {
            live.clear();
            family = "l" + std::to_string(k);
            live.push_back(images.get(ImageKey(family, 1)));
            live.push_back(images.get(ImageKey(family, 2)));
            images.get(ImageKey(family, 3)).reset();
            key = ImageListKey(family, {1, 4, 3, 5, 2});
            output.clear();
            blocksBefore = failing_new::liveBlocks();
        },
        [&] { got = lists.get(key); },
        [&](long k) {
            const int count = images.count();
            const bool liveKept =
                images.get(ImageKey(family, 1)) == live[0] && images.get(ImageKey(family, 2)) == live[1];
            const bool balanced = unbalancedObjects(output.lines()).empty();

            // Images 4 and 5 may now have died entries instead of none, which answer the
            // same. Give them those entries for sure; then nothing else may remain: no list
            // entry, no part of the list, no image.
            for (int index = 1; index <= 5; ++index) images.get(ImageKey(family, index)).reset();
            const long blocks = failing_new::liveBlocks();

            // And the list comes as it would have come without the failed attempt.
            output.clear();
            lists.get(key).reset();
            const Lines nextRun = output.lines();

            EXPECT_FALSE(got) << at(k);
            EXPECT_TRUE(balanced) << at(k) << ": what the failed attempt created is not all gone";
            EXPECT_EQ(count, 2) << at(k);
            EXPECT_TRUE(liveKept) << at(k);
            EXPECT_EQ(blocks, blocksBefore + 2 * blocksPerExpiredEntry) << at(k);
            EXPECT_EQ(nextRun,
                      Lines({listCreated, created(path(4)), created(path(3)), created(path(5)), listDestroyed,
                             destroyed(path(4)), destroyed(path(3)), destroyed(path(5))}))
                << at(k);
        });

    ASSERT_TRUE(got);
    EXPECT_EQ(output.lines(), Lines({listCreated, created(path(4)), created(path(3)), created(path(5))}));
    EXPECT_EQ(images.count(), 5);
    got.reset();
    live.clear();
    EXPECT_GT(points, 0);
    reportFailurePoints("image-list get, live and new images", points);
}

// The registries start with an entry, expired, for every key the scenario asks for, so
// nothing that the scenario leaves behind by design can be told from a leak.
TEST_F(AllocationFailure, WholeScenario) {
    runScenario();
    ASSERT_EQ(output.text(), goldenTranscript());
    long blocksBefore = 0;

    const long points = failEachAllocationInTurn(
        [&](long) {
            output.clear();
            blocksBefore = failing_new::liveBlocks();
        },
        [&] { runScenario(); },
        [&](long k) {
            const long blocks = failing_new::liveBlocks();
            const int count = images.count();
            const auto unbalanced = unbalancedObjects(output.lines());
            EXPECT_TRUE(unbalanced.empty()) << at(k) << ":\n" << output.text();
            EXPECT_EQ(count, 0) << at(k);
            EXPECT_EQ(blocks, blocksBefore) << at(k);
        });

    EXPECT_EQ(output.text(), goldenTranscript());
    EXPECT_GT(points, 0);
    reportFailurePoints("whole scenario", points);
}

}  // namespace
