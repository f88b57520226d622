// StdHandles: a cache that hands out std::shared_ptr and keeps std::weak_ptr; its factory
// may be any callable, a move-only one included. BoostHandles is the default family.
#ifndef REGISTRY_STDHANDLES_HPP
#define REGISTRY_STDHANDLES_HPP

#include <memory>
#include <utility>

#include "registry/detail/UniqueFunction.hpp"

namespace registry {

struct StdHandles {
    template <class Resource>
    using Shared = std::shared_ptr<Resource>;
    template <class Resource>
    using Weak = std::weak_ptr<Resource>;
    template <class Signature>
    using Function = detail::UniqueFunction<Signature>;

    template <class Value, class... Arguments>
    static Shared<Value> make(Arguments&&... arguments) {
        return std::make_shared<Value>(std::forward<Arguments>(arguments)...);
    }
    // A value and its control block in one allocation of `allocator`'s.
    template <class Value, class Allocator, class... Arguments>
    static Shared<Value> allocate(const Allocator& allocator, Arguments&&... arguments) {
        return std::allocate_shared<Value>(allocator, std::forward<Arguments>(arguments)...);
    }

    static constexpr bool acceptsMoveOnlyFactory = true;
};

}  // namespace registry

#endif  // REGISTRY_STDHANDLES_HPP
