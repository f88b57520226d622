// NoCounters: the counters of a cache without statistics, which count nothing, and cost
// nothing: every addition compiles away.
#ifndef REGISTRY_DETAIL_NOCOUNTERS_HPP
#define REGISTRY_DETAIL_NOCOUNTERS_HPP

#include "registry/detail/Counted.hpp"

namespace registry::detail {

struct NoCounters {
    void add(Counted /*what*/) noexcept {}
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_NOCOUNTERS_HPP
