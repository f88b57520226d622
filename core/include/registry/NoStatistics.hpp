// NoStatistics: a cache that counts nothing, and costs nothing for it. The default;
// CountStatistics counts what the cache does.
#ifndef REGISTRY_NOSTATISTICS_HPP
#define REGISTRY_NOSTATISTICS_HPP

namespace registry {

struct NoStatistics {};

}  // namespace registry

#endif  // REGISTRY_NOSTATISTICS_HPP
