// FactoryAdoption: how a cache takes the factory it is given: checks at compile time that it
// can be called with a key and makes what converts to a handle, or the resource itself by
// value; stores it in the handles' function type, called with the key and the place where a
// resource returned by value goes (see ResourcePlace); and turns an empty callable into an
// empty factory. Not for users.
#ifndef REGISTRY_DETAIL_FACTORYADOPTION_HPP
#define REGISTRY_DETAIL_FACTORYADOPTION_HPP

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "registry/detail/EmptyCallable.hpp"
#include "registry/detail/OptionTraits.hpp"
#include "registry/detail/ResourcePlace.hpp"

namespace registry::detail {

template <class Key, class Resource, class Handles>
class FactoryAdoption {
public:
    using Handle = typename Handles::template Shared<Resource>;
    using Place = ResourcePlace<Resource, Handles>;
    // The handle factory's type, the one users name (Factory() is the empty factory).
    using Factory = typename Handles::template Function<Handle(const Key&)>;
    // What the cache holds and calls on a miss, whichever form it was given.
    using Maker = typename Handles::template Function<Handle(const Key&, const Place&)>;

    // boost::function calls a boost::ref'd callable; a std::ref does the same for either
    // family of handles.
    template <class Callable>
    static Maker adopt(Callable&& given) {
        if constexpr (IsBoostReference<std::decay_t<Callable>>::value) {
            return adopt(std::ref(given.get()));
        } else {
            return adoptCallable(std::forward<Callable>(given));
        }
    }

    // The room each entry keeps for a resource made in place: none but for a factory that
    // returns the resource by value.
    template <class Callable>
    static constexpr std::size_t roomFor() {
        using Given = std::decay_t<Callable>;
        if constexpr (IsBoostReference<Given>::value) {
            return roomFor<std::reference_wrapper<typename Given::type>>();
        } else if constexpr (makesInPlace<Given>()) {
            return Place::room;
        } else {
            return 0;
        }
    }

private:
    template <class Given>
    static constexpr bool makesInPlace() {
        if constexpr (std::is_invocable<Given&, const Key&>::value) {
            return !std::is_invocable_r<Handle, Given&, const Key&>::value &&
                   std::is_same<std::invoke_result_t<Given&, const Key&>, Resource>::value;
        } else {
            return false;
        }
    }

    template <class Callable>
    static Maker adoptCallable(Callable&& given) {
        using Given = std::decay_t<Callable>;
        constexpr bool callable = std::is_invocable<Given&, const Key&>::value;
        static_assert(callable, "registry::RessourceCache: the factory must be callable with a const Key&");
        constexpr bool makesHandle = std::is_invocable_r<Handle, Given&, const Key&>::value;
        constexpr bool inPlace = makesInPlace<Given>();
        static_assert(
            !callable || makesHandle || inPlace,
            "registry::RessourceCache: the factory's result must convert to the cache's Handle, "
            "a std::shared_ptr<Resource> with registry::StdHandles or a boost::shared_ptr<Resource> "
            "with registry::BoostHandles (the default), or be the Resource itself, by value");
        constexpr bool movable = !inPlace || std::is_move_constructible<Resource>::value;
        static_assert(movable,
                      "registry::RessourceCache: a factory that returns the Resource by value needs a "
                      "Resource that can be moved into the cache's entry: give it a move constructor, or "
                      "return a handle");
        constexpr bool aligned = !inPlace || alignof(Resource) <= alignof(std::max_align_t);
        static_assert(aligned,
                      "registry::RessourceCache: a factory that returns the Resource by value needs a "
                      "Resource aligned as operator new aligns: return a handle instead");
        constexpr bool storable = Handles::acceptsMoveOnlyFactory || std::is_copy_constructible<Given>::value;
        static_assert(storable,
                      "registry::RessourceCache: boost::function copies its factory, and this one cannot be "
                      "copied: choose registry::StdHandles, which takes move-only factories");
        if constexpr (callable && (makesHandle || inPlace) && movable && aligned && storable) {
            if (isEmptyCallable(given)) return Maker();
            if constexpr (inPlace) {
                return Maker(
                    [made = std::forward<Callable>(given)](const Key& key, const Place& place) mutable {
                        return place.put(made(key));
                    });
            } else {
                return Maker(
                    [made = std::forward<Callable>(given)](
                        const Key& key, const Place& /*place*/) mutable -> Handle { return made(key); });
            }
        } else {
            return Maker();
        }
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_FACTORYADOPTION_HPP
