// FrequencySketch: how often each key has been seen of late, estimated in fixed memory (a
// count-min sketch of four rows of small counters), for FrequencyAdmitted. Not exact: an
// estimate is never below the true count since the last halving, and may be above it where
// keys share counters. Not thread-safe: its owner's lock guards it.
//
// Every `sampleSize` records, all counters are halved, so that a key popular long ago
// yields to one popular now; counters stop at 15, which is all an admission needs.
#ifndef REGISTRY_DETAIL_FREQUENCYSKETCH_HPP
#define REGISTRY_DETAIL_FREQUENCYSKETCH_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace registry::detail {

class FrequencySketch {
public:
    // Sized for a set of `capacity` members: rows four times as wide, so that the keys that
    // matter seldom share all four of their counters. Allocates; throws std::bad_alloc.
    explicit FrequencySketch(std::size_t capacity)
        : width(roundUpToPowerOfTwo(std::clamp<std::size_t>(capacity, 16, std::size_t{1} << 18) * 4)),
          counters(width * rows),
          sampleSize(width * 10 / 4) {}

    void record(std::size_t hash) noexcept {
        for (std::size_t row = 0; row < rows; ++row) {
            std::uint8_t& counter = counters[row * width + column(hash, row)];
            if (counter < maximum) ++counter;
        }
        if (++recorded == sampleSize) halve();
    }

    unsigned estimate(std::size_t hash) const noexcept {
        unsigned least = maximum;
        for (std::size_t row = 0; row < rows; ++row) {
            least = std::min<unsigned>(least, counters[row * width + column(hash, row)]);
        }
        return least;
    }

private:
    static constexpr std::size_t rows = 4;
    static constexpr std::uint8_t maximum = 15;

    static std::size_t roundUpToPowerOfTwo(std::size_t value) {
        std::size_t power = 1;
        while (power < value) power *= 2;
        return power;
    }

    // Each row spreads the key's hash with its own odd multiplier, so that two keys sharing
    // a counter in one row seldom share it in another.
    std::size_t column(std::size_t hash, std::size_t row) const noexcept {
        static constexpr std::uint64_t multipliers[rows] = {0x9E3779B97F4A7C15U, 0xC2B2AE3D27D4EB4FU,
                                                            0x165667B19E3779F9U, 0xD6E8FEB86659FD93U};
        std::uint64_t mixed = (static_cast<std::uint64_t>(hash) + row) * multipliers[row];
        mixed ^= mixed >> 29;
        return static_cast<std::size_t>(mixed) & (width - 1);
    }

    void halve() noexcept {
        for (std::uint8_t& counter : counters) counter = static_cast<std::uint8_t>(counter / 2);
        recorded /= 2;
    }

    std::size_t width;
    std::vector<std::uint8_t> counters;
    std::size_t sampleSize;
    std::size_t recorded = 0;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_FREQUENCYSKETCH_HPP
