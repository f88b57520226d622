// AllowVisits: as a thread-safe cache's Visits, lets RessourceCache::visit() use a live
// resource in place, writing nothing that a visit on another thread writes.
//
// What it costs: a pointer more in each entry, and on each last release a read of one cache
// line for every thread of the process that has visited (any cache), to wait for visits of
// that resource under way on other threads. Resources still die at their last release.
#ifndef REGISTRY_ALLOWVISITS_HPP
#define REGISTRY_ALLOWVISITS_HPP

namespace registry {

struct AllowVisits {
    static constexpr bool allowed = true;
};

}  // namespace registry

#endif  // REGISTRY_ALLOWVISITS_HPP
