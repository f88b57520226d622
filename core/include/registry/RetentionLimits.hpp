// RetentionLimits: how much a cache with RetainReleased may keep alive that nobody holds, at
// most `count` resources and at most `weight` in all by the retention's Weigher. A resource
// heavier than the weight bound alone is not retained.
#ifndef REGISTRY_RETENTIONLIMITS_HPP
#define REGISTRY_RETENTIONLIMITS_HPP

#include <cstddef>
#include <limits>

namespace registry {

struct RetentionLimits {
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    // 64 resources, of any weight.
    RetentionLimits() = default;
    explicit RetentionLimits(std::size_t maxCount, std::size_t maxWeight = unlimited)
        : count(maxCount), weight(maxWeight) {}

    std::size_t count = 64;
    std::size_t weight = unlimited;
};

}  // namespace registry

#endif  // REGISTRY_RETENTIONLIMITS_HPP
