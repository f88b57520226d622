// LoadNotRun: what the waiters of an asynchronous get receive when its work could not run:
// the executor dropped the task unrun, or the cache ended before the task ran.
#ifndef REGISTRY_LOADNOTRUN_HPP
#define REGISTRY_LOADNOTRUN_HPP

#include <stdexcept>

namespace registry {

// A header-only library has no source file to give a vtable a home: every program that
// throws this emits one, as it does for each of Boost's header-only exceptions.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wweak-vtables"
#endif

class LoadNotRun : public std::runtime_error {
public:
    enum class Reason { executorDropped, cacheEnded };

    explicit LoadNotRun(Reason why)
        : std::runtime_error(why == Reason::executorDropped
                                 ? "registry: the executor dropped an asynchronous get's task unrun"
                                 : "registry: the cache ended before an asynchronous get's task ran"),
          cause(why) {}

    Reason reason() const noexcept { return cause; }

private:
    Reason cause;
};

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // namespace registry

#endif  // REGISTRY_LOADNOTRUN_HPP
