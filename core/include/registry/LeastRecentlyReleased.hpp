// LeastRecentlyReleased: RetainReleased's plain policy. Every release enters the retained
// set as its newest member, and a full set lets go of the resource released longest ago.
// Best when what was released lately comes back soonest; FrequencyAdmitted resists scans.
#ifndef REGISTRY_LEASTRECENTLYRELEASED_HPP
#define REGISTRY_LEASTRECENTLYRELEASED_HPP

namespace registry {

struct LeastRecentlyReleased {
    static constexpr bool admitsByFrequency = false;
};

}  // namespace registry

#endif  // REGISTRY_LEASTRECENTLYRELEASED_HPP
