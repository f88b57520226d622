#include "app/Scenario.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "resources/ImageRessources.hpp"
#include "support/CoutCapture.hpp"

namespace {

std::string golden() {
    std::ifstream file(GOLDEN_TRANSCRIPT, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Scenario, WritesTheTranscriptByteForByte) {
    const std::string expected = golden();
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
    EXPECT_EQ(output.text(), golden() + golden());
}

}  // namespace
