// UnitWeight: every retained resource weighs one, so that a retention's weight bound is one
// more bound on its count. Name a function object of your own in RetainReleased to weigh
// resources by what they hold (the bytes of a texture, say).
#ifndef REGISTRY_UNITWEIGHT_HPP
#define REGISTRY_UNITWEIGHT_HPP

#include <cstddef>

namespace registry {

struct UnitWeight {
    template <class Resource>
    std::size_t operator()(const Resource& /*resource*/) const noexcept {
        return 1;
    }
};

}  // namespace registry

#endif  // REGISTRY_UNITWEIGHT_HPP
