// NoLocking: how a single-threaded cache guards the state it keeps beside its index (the
// retention set): it does not. Every use is on one thread, so whoever finds work under way
// on a key is the thread doing it. MutexLocking is the thread-safe caches' counterpart.
#ifndef REGISTRY_DETAIL_NOLOCKING_HPP
#define REGISTRY_DETAIL_NOLOCKING_HPP

namespace registry::detail {

struct NoLocking {
    static constexpr bool threadSafe = false;

    struct Mutex {
        void lock() noexcept {}
        void unlock() noexcept {}
    };
    // Never waited on: the work a waiter would wait for is its own thread's.
    struct Condition {
        template <class Lock, class Predicate>
        void wait(Lock& /*lock*/, Predicate /*done*/) noexcept {}
        void notify_all() noexcept {}
    };
    struct Thread {
        bool operator==(Thread /*other*/) const noexcept { return true; }
    };
    static Thread self() noexcept { return {}; }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_NOLOCKING_HPP
