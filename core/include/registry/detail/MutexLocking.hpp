// MutexLocking: what a thread-safe index says of the state its cache keeps beside it: that any
// number of threads use it at once, so the keeper counts with atomics and its table keeps what
// it retains (see TableKeeper). NoLocking is the single-threaded caches' counterpart.
#ifndef REGISTRY_DETAIL_MUTEXLOCKING_HPP
#define REGISTRY_DETAIL_MUTEXLOCKING_HPP

namespace registry::detail {

struct MutexLocking {
    static constexpr bool threadSafe = true;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_MUTEXLOCKING_HPP
