// EntryBlock: one allocation for an entry of a thread-safe table and for the control block of
// the handle that its claim publishes, so that a live entry costs its resource's block and this
// one: the entry (with its table's link), then room for the control block. Not an allocator for
// anything else.
//
// Ownership: the block has two holders once the handle is made: the entry, until its table
// ends it (destroys it, with its key, once no reader can reach it), and the control block,
// until the handle's last weak reference goes. Whichever lets go last frees the block. So a weak
// reference that outlives its resource keeps this block's memory (the room, and the ended
// entry's bytes), nothing that the entry owned: not its key, and not the resource.
//
// Every hit writes the counts of its resource's control block. Each block is larger than a
// cache line and has the counts at the same offset, so the counts of two resources never share
// a line, and hits on different keys from different threads do not contend for one.
#ifndef REGISTRY_DETAIL_ENTRYBLOCK_HPP
#define REGISTRY_DETAIL_ENTRYBLOCK_HPP

#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>
#include <utility>

namespace registry::detail {

// `room`: the bytes a control block may take, at most; a handle family whose control block
// is larger does not compile (see Allocator::allocate).
template <class Entry, std::size_t room>
class EntryBlock {
    // After the entry, and before the room, which is the block's last bytes.
    struct Tail {
        // The entry, and the control block once made in the room.
        std::atomic<unsigned char> holders{1};
        bool roomTaken = false;
    };
    static constexpr std::size_t aligned(std::size_t size) {
        return (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    }
    static constexpr std::size_t tailOffset = aligned(sizeof(Entry));
    static constexpr std::size_t roomOffset = tailOffset + aligned(sizeof(Tail));
    static constexpr std::size_t blockSize = roomOffset + room;

    static unsigned char* bytesOf(Entry* entry) noexcept {
        return static_cast<unsigned char*>(static_cast<void*>(entry));
    }
    static Tail* tailOf(Entry* entry) noexcept {
        return std::launder(static_cast<Tail*>(static_cast<void*>(bytesOf(entry) + tailOffset)));
    }

    static void letGo(Tail* tail, void* block) noexcept {
        if (tail->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        tail->~Tail();
        ::operator delete(block);
    }

public:
    static_assert(alignof(Entry) <= alignof(std::max_align_t), "an entry aligned as operator new aligns");

    // A new entry, made of `args`; if that throws, the block is freed and nothing is made.
    template <class... Args>
    static Entry* make(Args&&... args) {
        void* const block = ::operator new(blockSize);
        Entry* entry = nullptr;
        try {
            entry = ::new (block) Entry(std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(block);
            throw;
        }
        ::new (bytesOf(entry) + tailOffset) Tail();
        return entry;
    }

    // The table is done with the entry: destroys it, and frees the block unless its control
    // block lives on.
    static void end(Entry* entry) noexcept {
        Tail* const tail = tailOf(entry);
        entry->~Entry();
        letGo(tail, entry);
    }

    // Hands the control block of the handle published for `entry` its room in the entry's
    // block; a handle's control block is allocated once, so the room is asked for once.
    template <class Value>
    class Allocator {
    public:
        using value_type = Value;

        explicit Allocator(Entry* owner) noexcept : block(owner) {}
        template <class Other>
        explicit Allocator(const Allocator<Other>& other) noexcept : block(other.block) {}

        Value* allocate(std::size_t count) noexcept {
            static_assert(sizeof(Value) <= room && alignof(Value) <= alignof(std::max_align_t),
                          "a handle's control block too large for the room an entry keeps for it");
            assert(count == 1);
            (void)count;
            Tail* const tail = tailOf(block);
            assert(!tail->roomTaken);
            tail->roomTaken = true;
            tail->holders.fetch_add(1, std::memory_order_relaxed);
            return static_cast<Value*>(static_cast<void*>(bytesOf(block) + roomOffset));
        }

        void deallocate(Value* /*controlBlock*/, std::size_t /*count*/) noexcept {
            letGo(tailOf(block), block);
        }

        template <class Other>
        bool operator==(const Allocator<Other>& other) const noexcept {
            return block == other.block;
        }
        template <class Other>
        bool operator!=(const Allocator<Other>& other) const noexcept {
            return block != other.block;
        }

    private:
        template <class Other>
        friend class Allocator;
        Entry* block;
    };
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ENTRYBLOCK_HPP
