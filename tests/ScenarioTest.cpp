#include "app/Scenario.hpp"

#include <string>

#include <gtest/gtest.h>

#include "resources/ImageRessources.hpp"
#include "support/CoutCapture.hpp"
#include "support/GoldenTranscript.hpp"

namespace {

TEST(Scenario, WritesTheTranscriptByteForByte) {
    const std::string expected = goldenTranscript();
    ASSERT_FALSE(expected.empty()) << "cannot read " << GOLDEN_TRANSCRIPT;
    CoutCapture output;
    runScenario();
    EXPECT_FALSE(output.overflowed());
    EXPECT_EQ(output.text(), expected);
    EXPECT_EQ(ImageRessources::instance().count(), 0);
}

TEST(Scenario, PlaysTheSameWhenRunAgainInTheSameProcess) {
    // The registries now hold only expired entries, which must change nothing.
    CoutCapture output;
    runScenario();
    runScenario();
    EXPECT_EQ(output.text(), goldenTranscript() + goldenTranscript());
}

}  // namespace
