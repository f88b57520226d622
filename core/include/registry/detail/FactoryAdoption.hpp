// FactoryAdoption: how a cache takes the factory it is given: checks at compile time that it
// can be called with a key and makes what converts to a handle, stores it in the handles'
// function type, and turns an empty callable into an empty factory. Not for users.
#ifndef REGISTRY_DETAIL_FACTORYADOPTION_HPP
#define REGISTRY_DETAIL_FACTORYADOPTION_HPP

#include <functional>
#include <type_traits>
#include <utility>

#include "registry/detail/EmptyCallable.hpp"
#include "registry/detail/OptionTraits.hpp"

namespace registry::detail {

template <class Key, class Handle, class Handles>
class FactoryAdoption {
public:
    using Factory = typename Handles::template Function<Handle(const Key&)>;

    // boost::function calls a boost::ref'd callable; a std::ref does the same for either
    // family of handles.
    template <class Callable>
    static Factory adopt(Callable&& given) {
        if constexpr (IsBoostReference<std::decay_t<Callable>>::value) {
            return adopt(std::ref(given.get()));
        } else {
            return adoptCallable(std::forward<Callable>(given));
        }
    }

private:
    template <class Callable>
    static Factory adoptCallable(Callable&& given) {
        using Given = std::decay_t<Callable>;
        constexpr bool callable = std::is_invocable<Given&, const Key&>::value;
        static_assert(callable, "registry::RessourceCache: the factory must be callable with a const Key&");
        constexpr bool converts = std::is_invocable_r<Handle, Given&, const Key&>::value;
        static_assert(
            !callable || converts,
            "registry::RessourceCache: the factory's result must convert to the cache's Handle, "
            "a std::shared_ptr<Resource> with registry::StdHandles or a boost::shared_ptr<Resource> "
            "with registry::BoostHandles (the default)");
        constexpr bool storable = Handles::acceptsMoveOnlyFactory || std::is_copy_constructible<Given>::value;
        static_assert(storable,
                      "registry::RessourceCache: boost::function copies its factory, and this one cannot be "
                      "copied: choose registry::StdHandles, which takes move-only factories");
        if constexpr (callable && converts && storable) {
            if (isEmptyCallable(given)) return Factory();
            return Factory(std::forward<Callable>(given));
        } else {
            return Factory();
        }
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_FACTORYADOPTION_HPP
