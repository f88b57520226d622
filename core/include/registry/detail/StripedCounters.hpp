// StripedCounters: the counters of a thread-safe cache with statistics, in a fixed set of
// cache-line-sized stripes chosen by the calling thread, so that threads hitting at once
// write lines of their own. PlainCounters are the single-threaded caches'.
#ifndef REGISTRY_DETAIL_STRIPEDCOUNTERS_HPP
#define REGISTRY_DETAIL_STRIPEDCOUNTERS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "registry/CacheStatistics.hpp"
#include "registry/detail/Counted.hpp"

namespace registry::detail {

// Threads are numbered as they first count, in any cache; thread n counts in stripe n
// modulo the number of stripes. Threads that share a stripe stay exact (the additions are
// atomic), only slower. A snapshot sums the stripes one counter at a time: each count is
// exact once the operations it counts have returned, but a snapshot taken meanwhile may
// have one operation's hit counted and another's miss not yet.
class StripedCounters {
public:
    StripedCounters() : stripes(new Stripe[stripeCount]) {}

    void add(Counted what) noexcept {
        stripes[threadStripe()].counts[static_cast<std::size_t>(what)].fetch_add(1,
                                                                                 std::memory_order_relaxed);
    }

    CacheStatistics snapshot() const {
        return statisticsOf([this](Counted what) {
            std::uint64_t sum = 0;
            for (std::size_t stripe = 0; stripe < stripeCount; ++stripe) {
                sum += stripes[stripe].counts[static_cast<std::size_t>(what)].load(std::memory_order_relaxed);
            }
            return sum;
        });
    }

private:
    static constexpr std::size_t stripeCount = 64;
    struct alignas(64) Stripe {
        std::atomic<std::uint64_t> counts[countedKinds] = {};
    };

    static std::size_t threadStripe() noexcept {
        static std::atomic<std::size_t> threadsSeen{0};
        // Zero until the thread first counts: constant-initialised, so reading it costs no
        // guard.
        thread_local std::size_t number = 0;
        if (number == 0) number = threadsSeen.fetch_add(1, std::memory_order_relaxed) + 1;
        return number % stripeCount;
    }

    std::unique_ptr<Stripe[]> stripes;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_STRIPEDCOUNTERS_HPP
