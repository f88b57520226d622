// NoLocking: how a single-threaded cache guards the state it keeps beside its index (the
// retention set): it does not. Every use is on one thread, so whoever finds work under way
// on a key is the thread doing it. MutexLocking is the thread-safe caches' counterpart.
#ifndef REGISTRY_DETAIL_NOLOCKING_HPP
#define REGISTRY_DETAIL_NOLOCKING_HPP

#include <atomic>

namespace registry::detail {

struct NoLocking {
    static constexpr bool threadSafe = false;

    // What std::atomic offers, as a plain value: one thread needs no fence nor locked
    // instruction.
    template <class Value>
    struct Atomic {
        Value load(std::memory_order /*order*/ = std::memory_order_seq_cst) const noexcept { return value; }
        void store(Value given, std::memory_order /*order*/ = std::memory_order_seq_cst) noexcept {
            value = given;
        }
        Value value{};
    };
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_NOLOCKING_HPP
