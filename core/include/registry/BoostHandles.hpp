// BoostHandles: a cache that hands out boost::shared_ptr and keeps boost::weak_ptr, with a
// boost::function factory. The default family; StdHandles is the standard library's.
//
// boost::function copies its target, so the factory must be copyable: a move-only callable
// needs StdHandles.
#ifndef REGISTRY_BOOSTHANDLES_HPP
#define REGISTRY_BOOSTHANDLES_HPP

#include <utility>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace registry {

struct BoostHandles {
    template <class Resource>
    using Shared = boost::shared_ptr<Resource>;
    template <class Resource>
    using Weak = boost::weak_ptr<Resource>;
    template <class Signature>
    using Function = boost::function<Signature>;

    template <class Value, class... Arguments>
    static Shared<Value> make(Arguments&&... arguments) {
        return boost::make_shared<Value>(std::forward<Arguments>(arguments)...);
    }
    // A value and its control block in one allocation of `allocator`'s.
    template <class Value, class Allocator, class... Arguments>
    static Shared<Value> allocate(const Allocator& allocator, Arguments&&... arguments) {
        return boost::allocate_shared<Value>(allocator, std::forward<Arguments>(arguments)...);
    }

    static constexpr bool acceptsMoveOnlyFactory = false;
};

}  // namespace registry

#endif  // REGISTRY_BOOSTHANDLES_HPP
