// CountStatistics: as a cache's Statistics, counts its hits, misses, factory calls and the
// rest of CacheStatistics, read by RessourceCache::statistics().
//
// A single-threaded cache adds one to a plain integer. A thread-safe one counts in a fixed
// set of cache-line-sized stripes, one per thread as long as there are no more threads than
// stripes, so that threads hitting at once do not write one shared line.
#ifndef REGISTRY_COUNTSTATISTICS_HPP
#define REGISTRY_COUNTSTATISTICS_HPP

namespace registry {

struct CountStatistics {};

}  // namespace registry

#endif  // REGISTRY_COUNTSTATISTICS_HPP
