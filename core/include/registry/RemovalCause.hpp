// RemovalCause: why a cache's resource died or left its retention set, as a Listener's
// died and evicted are told it. A plain enumeration; which calls give which cause is
// RessourceCache's to say.
#ifndef REGISTRY_REMOVALCAUSE_HPP
#define REGISTRY_REMOVALCAUSE_HPP

namespace registry {

enum class RemovalCause {
    // Its last handle went, and no retention set kept it (there is none, it is full and
    // refused it, or the resource alone outweighs its bounds).
    released,
    // The retention set's bounds pushed it out: a newer release, or setRetentionLimits.
    bounds,
    // clearRetained() let go of it.
    cleared,
    // The cache was destroyed with it retained.
    cacheEnded,
};

}  // namespace registry

#endif  // REGISTRY_REMOVALCAUSE_HPP
