// MutexLocking: how a thread-safe cache guards the state it keeps beside its index (the
// retention set): mutexes, taken on releases, misses and evictions, never on a hit, and
// never held while user code runs; and atomics for what is read without them. NoLocking is
// the single-threaded caches' counterpart.
#ifndef REGISTRY_DETAIL_MUTEXLOCKING_HPP
#define REGISTRY_DETAIL_MUTEXLOCKING_HPP

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace registry::detail {

struct MutexLocking {
    static constexpr bool threadSafe = true;

    using Mutex = std::mutex;
    using Condition = std::condition_variable;
    template <class Value>
    using Atomic = std::atomic<Value>;
    using Thread = std::thread::id;
    static Thread self() noexcept { return std::this_thread::get_id(); }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_MUTEXLOCKING_HPP
