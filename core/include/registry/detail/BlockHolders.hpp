// BlockHolders: the count of what holds one block of the heap (an entry, the control blocks
// made in its rooms); the last to let go frees the block. Not a reference count for objects:
// it destroys nothing but itself.
#ifndef REGISTRY_DETAIL_BLOCKHOLDERS_HPP
#define REGISTRY_DETAIL_BLOCKHOLDERS_HPP

#include <atomic>
#include <cstddef>
#include <new>

namespace registry::detail {

struct BlockHolders {
    // One more, for a control block made in the block: on the thread that made the entry,
    // before anything can let go of it.
    void add() noexcept { count.fetch_add(1, std::memory_order_relaxed); }

    // Whatever each holder did with the block happens before the last frees it, on any thread.
    static void letGo(BlockHolders* holders, void* block) noexcept {
        if (holders->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        holders->~BlockHolders();
        ::operator delete(block);
    }

    // The entry's own, from the start.
    std::atomic<unsigned char> count{1};
};

// `size` rounded up to what operator new aligns: the parts of a block start so aligned.
constexpr std::size_t blockAligned(std::size_t size) {
    return (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_BLOCKHOLDERS_HPP
