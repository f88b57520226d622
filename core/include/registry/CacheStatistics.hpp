// CacheStatistics: what a cache with CountStatistics has done since it was made, as
// RessourceCache::statistics() reads it. A plain value: it does not follow the cache.
//
// Every get is a hit or a miss, but for a get refused on the thread that is making or
// destroying its key's resource, and for a cache without a factory, which counts nothing.
// A get that finds its key's resource made by another thread meanwhile, having waited for
// it or not, counts a hit. So every miss of a get is a retained hit or a factory call of its
// own, while a batch's misses share one call of its bulk factory.
#ifndef REGISTRY_CACHESTATISTICS_HPP
#define REGISTRY_CACHESTATISTICS_HPP

#include <cstdint>

namespace registry {

struct CacheStatistics {
    // Gets (getIfPresent, visits and asynchronous gets included) that found their key's
    // resource alive, or made by another thread meanwhile.
    std::uint64_t hits = 0;
    // Gets that found no live resource for their key.
    std::uint64_t misses = 0;
    // Misses that the retention set served with the resource it kept.
    std::uint64_t retainedHits = 0;
    // Misses that called the factory, and those of them that threw or returned no resource.
    std::uint64_t factoryCalls = 0;
    std::uint64_t factoryFailures = 0;
    // Resources that left the retention set: pushed out by its bounds, cleared, or let go at
    // the cache's end.
    std::uint64_t evictions = 0;
    // Gets that waited for another thread to make their key's resource or to finish
    // destroying it, and asynchronous gets that joined such work (thread-safe caches only).
    std::uint64_t waits = 0;
};

}  // namespace registry

#endif  // REGISTRY_CACHESTATISTICS_HPP
