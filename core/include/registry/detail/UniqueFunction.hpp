// UniqueFunction: a type-erased callable that owns its target and may be moved but not
// copied, so that a factory holding a unique_ptr or a file handle can be given to a cache.
// It is not a general std::function replacement: no small-buffer storage, no target access.
#ifndef REGISTRY_DETAIL_UNIQUEFUNCTION_HPP
#define REGISTRY_DETAIL_UNIQUEFUNCTION_HPP

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "registry/detail/EmptyCallable.hpp"

namespace registry::detail {

template <class Signature>
class UniqueFunction;

template <class Result, class... Arguments>
class UniqueFunction<Result(Arguments...)> {
    template <class Callable>
    using EnableIfCallable =
        std::enable_if_t<!std::is_same<std::decay_t<Callable>, UniqueFunction>::value &&
                         std::is_invocable_r<Result, std::decay_t<Callable>&, Arguments...>::value>;

public:
    // Empty: calling it throws std::bad_function_call.
    UniqueFunction() noexcept = default;

    // Takes the callable over. One that can tell it is empty (a null function pointer, an
    // empty std::function or boost::function) makes an empty UniqueFunction, as it would make
    // an empty std::function.
    template <class Callable, class = EnableIfCallable<Callable>>
    // cppcheck-suppress noExplicitConstructor
    UniqueFunction(
        Callable&& callable)  // NOLINT(google-explicit-constructor): a callable converts, as to std::function
    {
        using Stored = std::decay_t<Callable>;
        // A function named as it is, not through a pointer, is never null, and isEmptyCallable
        // takes it as a function, which it does not test (that would warn, -Waddress).
        if (isEmptyCallable(callable)) return;
        target = Target(new Stored(std::forward<Callable>(callable)), &destroy<Stored>);
        invoker = &invoke<Stored>;
    }

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;
    ~UniqueFunction() = default;

    explicit operator bool() const noexcept { return target != nullptr; }

    // Calls the target as it is, not as const: a factory may keep state of its own.
    Result operator()(Arguments... arguments) const {
        if (target == nullptr) throw std::bad_function_call();
        return invoker(target.get(), std::forward<Arguments>(arguments)...);
    }

private:
    using Target = std::unique_ptr<void, void (*)(void*)>;

    template <class Stored>
    static void destroy(void* stored) {
        delete static_cast<Stored*>(stored);
    }

    template <class Stored>
    static Result invoke(void* stored, Arguments... arguments) {
        return std::invoke(*static_cast<Stored*>(stored), std::forward<Arguments>(arguments)...);
    }

    Target target{nullptr, nullptr};
    Result (*invoker)(void*, Arguments...) = nullptr;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_UNIQUEFUNCTION_HPP
