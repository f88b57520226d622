// NoLocking: how a single-threaded cache guards the state it keeps beside its index (the
// retention set): it does not. Every use is on one thread, so whoever finds work under way
// on a key is the thread doing it. MutexLocking is the thread-safe caches' counterpart.
#ifndef REGISTRY_DETAIL_NOLOCKING_HPP
#define REGISTRY_DETAIL_NOLOCKING_HPP

#include <atomic>

namespace registry::detail {

struct NoLocking {
    static constexpr bool threadSafe = false;

    struct Mutex {
        void lock() noexcept {}
        bool try_lock() noexcept { return true; }
        void unlock() noexcept {}
    };
    // Never waited on: the work a waiter would wait for is its own thread's.
    struct Condition {
        template <class Lock, class Predicate>
        void wait(Lock& /*lock*/, Predicate /*done*/) noexcept {}
        void notify_all() noexcept {}
    };
    // What std::atomic offers, as a plain value: one thread needs no fence nor locked
    // instruction.
    template <class Value>
    struct Atomic {
        Value load(std::memory_order /*order*/ = std::memory_order_seq_cst) const noexcept { return value; }
        void store(Value given, std::memory_order /*order*/ = std::memory_order_seq_cst) noexcept {
            value = given;
        }
        Value fetch_add(Value added, std::memory_order /*order*/ = std::memory_order_seq_cst) noexcept {
            const Value before = value;
            value += added;
            return before;
        }
        Value fetch_sub(Value taken, std::memory_order /*order*/ = std::memory_order_seq_cst) noexcept {
            const Value before = value;
            value -= taken;
            return before;
        }
        Value value{};
    };
    struct Thread {
        bool operator==(Thread /*other*/) const noexcept { return true; }
    };
    static Thread self() noexcept { return {}; }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_NOLOCKING_HPP
