// NoVisits: a thread-safe cache whose entries and releases carry nothing for visits. The
// default; AllowVisits lets RessourceCache::visit() use a resource without taking a handle.
// A single-threaded cache visits whatever its Visits option.
#ifndef REGISTRY_NOVISITS_HPP
#define REGISTRY_NOVISITS_HPP

namespace registry {

struct NoVisits {
    static constexpr bool allowed = false;
};

}  // namespace registry

#endif  // REGISTRY_NOVISITS_HPP
