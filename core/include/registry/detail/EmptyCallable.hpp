// isEmptyCallable: whether a callable says it has no target, as a null function pointer, an
// empty std::function and an empty boost::function do. Each family's factory holder sees
// only some of these (boost::function wraps an empty std::function as a target, and
// boost::function's safe-bool conversion is implicit), so the cache asks here for both.
#ifndef REGISTRY_DETAIL_EMPTYCALLABLE_HPP
#define REGISTRY_DETAIL_EMPTYCALLABLE_HPP

#include <type_traits>

#include <boost/function/function_base.hpp>

namespace registry::detail {

// An explicit conversion to bool is the standard library's way to tell emptiness; an implicit
// one (a captureless lambda's, through its function pointer) says nothing of the kind.
template <class Callable>
constexpr bool canBeEmpty() {
    return std::is_pointer<Callable>::value || std::is_member_pointer<Callable>::value ||
           std::is_base_of<boost::function_base, Callable>::value ||
           (std::is_constructible<bool, const Callable&>::value &&
            !std::is_convertible<const Callable&, bool>::value);
}

template <class Callable>
bool isEmptyCallable(const Callable& callable) {
    if constexpr (canBeEmpty<Callable>()) {
        return !static_cast<bool>(callable);
    } else {
        return false;
    }
}

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_EMPTYCALLABLE_HPP
