// Counted: what a cache with CountStatistics counts, one counter each, and how a set of
// counts becomes the CacheStatistics that RessourceCache::statistics() returns.
#ifndef REGISTRY_DETAIL_COUNTED_HPP
#define REGISTRY_DETAIL_COUNTED_HPP

#include <cstddef>
#include <cstdint>

#include "registry/CacheStatistics.hpp"

namespace registry::detail {

enum class Counted : std::size_t {
    hits,
    misses,
    retainedHits,
    factoryCalls,
    factoryFailures,
    evictions,
    waits
};
inline constexpr std::size_t countedKinds = 7;

template <class Counts>
CacheStatistics statisticsOf(const Counts& counts) {
    CacheStatistics statistics;
    statistics.hits = counts(Counted::hits);
    statistics.misses = counts(Counted::misses);
    statistics.retainedHits = counts(Counted::retainedHits);
    statistics.factoryCalls = counts(Counted::factoryCalls);
    statistics.factoryFailures = counts(Counted::factoryFailures);
    statistics.evictions = counts(Counted::evictions);
    statistics.waits = counts(Counted::waits);
    return statistics;
}

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_COUNTED_HPP
