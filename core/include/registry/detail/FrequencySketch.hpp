// FrequencySketch: how often each key has been seen of late, estimated in fixed memory (a
// count-min sketch of four rows of small counters), for FrequencyAdmitted. Not exact: an
// estimate is never below the true count since the last halving, but for records lost to a
// race, and may be above it where keys share counters.
//
// Its owner counts the records and halves every counter once it has made `sampleSize()` of
// them, so that a key popular long ago yields to one popular now; counters stop at 15,
// which is all an admission needs. With atomic Counters (a thread-safe cache's) any thread
// may record, estimate and halve at once and no lock is needed: a counter is loaded and
// stored, never locked, so two threads that record one key together may count it once.
#ifndef REGISTRY_DETAIL_FREQUENCYSKETCH_HPP
#define REGISTRY_DETAIL_FREQUENCYSKETCH_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace registry::detail {

// Counter: std::uint8_t's atomic, or a plain stand-in with its load and store.
template <class Counter>
class FrequencySketch {
public:
    // Sized for a set of `capacity` members: rows four times as wide, so that the keys that
    // matter seldom share all four of their counters. Allocates; throws std::bad_alloc.
    explicit FrequencySketch(std::size_t capacity)
        : width(roundUpToPowerOfTwo(std::clamp<std::size_t>(capacity, 16, std::size_t{1} << 18) * 4)),
          counters(new Counter[width * rows]()) {}

    void record(std::size_t hash) noexcept {
        for (std::size_t row = 0; row < rows; ++row) {
            Counter& counter = counters[row * width + column(hash, row)];
            const std::uint8_t seen = counter.load(std::memory_order_relaxed);
            if (seen < maximum) counter.store(static_cast<std::uint8_t>(seen + 1), std::memory_order_relaxed);
        }
    }

    unsigned estimate(std::size_t hash) const noexcept {
        unsigned least = maximum;
        for (std::size_t row = 0; row < rows; ++row) {
            least = std::min<unsigned>(
                least, counters[row * width + column(hash, row)].load(std::memory_order_relaxed));
        }
        return least;
    }

    // How many records make a sample, after which the owner halves the counters.
    std::size_t sampleSize() const noexcept { return width * 10 / 4; }

    void halve() noexcept {
        for (std::size_t index = 0; index < width * rows; ++index) {
            Counter& counter = counters[index];
            counter.store(static_cast<std::uint8_t>(counter.load(std::memory_order_relaxed) / 2),
                          std::memory_order_relaxed);
        }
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

    std::size_t width;
    // Value-initialised: every counter starts at zero.
    std::unique_ptr<Counter[]> counters;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_FREQUENCYSKETCH_HPP
