#include "app/Scenario.hpp"

#include <cstddef>
#include <iostream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

#include "resources/ImageRessources.hpp"
#include "support/CoutCapture.hpp"
#include "support/GoldenTranscript.hpp"

namespace {

constexpr const char* flushMark = "<flush>";

// Stands in for std::cout's buffer while it lives and marks in the text where each flush
// came. It has no put area, so every character reaches it as it is written and a flush is
// seen exactly where it was asked for.
class FlushRecorder : public std::streambuf {
public:
    FlushRecorder() : previous(std::cout.rdbuf(this)) {}
    ~FlushRecorder() override { std::cout.rdbuf(previous); }

    FlushRecorder(const FlushRecorder&) = delete;
    FlushRecorder& operator=(const FlushRecorder&) = delete;

    // What was written, with flushMark wherever a flush came.
    std::string markedText() const { return text; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) text += traits_type::to_char_type(c);
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        text += flushMark;
        return 0;
    }

private:
    std::string text;
    std::streambuf* previous;
};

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

// A line still in a buffer reaches a reader that mixes it with standard error too late, and
// one that outlives a crash not at all: each line must be flushed as it ends, and only then.
TEST(Scenario, FlushesEveryLineAsItEnds) {
    FlushRecorder recorder;
    runScenario();
    std::string expected;
    for (const char c : goldenTranscript()) {
        expected += c;
        if (c == '\n') expected += flushMark;
    }
    EXPECT_EQ(recorder.markedText(), expected) << "one flush per line, right after its line end";
}

}  // namespace
