// PlainCounters: the counters of a single-threaded cache with statistics, plain integers.
// StripedCounters are the thread-safe caches'.
#ifndef REGISTRY_DETAIL_PLAINCOUNTERS_HPP
#define REGISTRY_DETAIL_PLAINCOUNTERS_HPP

#include <cstddef>
#include <cstdint>

#include "registry/CacheStatistics.hpp"
#include "registry/detail/Counted.hpp"

namespace registry::detail {

class PlainCounters {
public:
    void add(Counted what) noexcept { ++counts[static_cast<std::size_t>(what)]; }
    CacheStatistics snapshot() const {
        return statisticsOf([this](Counted what) { return counts[static_cast<std::size_t>(what)]; });
    }

private:
    std::uint64_t counts[countedKinds] = {};
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_PLAINCOUNTERS_HPP
