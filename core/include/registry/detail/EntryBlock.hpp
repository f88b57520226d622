// EntryBlock: one allocation for an entry of a reclaiming table and for the control block of
// the handle that its claim publishes, so that a live entry costs its resource's block and this
// one: the entry (with its table's link), then room for the control block. A block made for a
// factory that returns its resource by value keeps room for that resource too, with its own
// control block (see ResourcePlace), so that a miss allocates this block alone. Not an
// allocator for anything else.
//
// Ownership: the block has up to three holders (BlockHolders): the entry, until its table ends
// it (destroys it, with its key, once no reader can reach it); the published handle's control
// block, until the handle's last weak reference goes; and the control block of a resource made
// in place, until that resource's last handle and weak reference go. Whichever lets go last
// frees the block. So a weak reference that outlives its resource keeps this block's memory
// (the rooms, and the ended entry's bytes), nothing that the entry owned: not its key, and not
// the resource, destroyed as its last handle went.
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
#include <type_traits>
#include <utility>

#include "registry/detail/BlockHolders.hpp"
#include "registry/detail/ResourcePlace.hpp"

namespace registry::detail {

// `room`: the bytes a control block may take, at most; a handle family whose control block
// is larger does not compile (see Allocator::allocate).
//
// Layout: the room for a resource made in place, if the block keeps one (see ResourcePlace,
// which finds the holders right after it); the holders and what the block knows of itself;
// the entry; the room for the published handle's control block.
template <class Entry, std::size_t room>
class EntryBlock {
    struct Tail {
        explicit Tail(std::size_t before) noexcept : resourceRoom(before) {}

        // First, so that a resource's place finds them where its room ends.
        BlockHolders holders;
        // Whether a control block is in the room: set as a handle is published for the entry,
        // cleared on whatever thread lets go of that handle's last weak reference.
        std::atomic<bool> roomTaken{false};
        // The resource's room before this, or 0.
        const std::size_t resourceRoom;
    };
    static_assert(std::is_standard_layout<Tail>::value, "the holders at the tail's own address");
    static constexpr std::size_t tailBytes = blockAligned(sizeof(Tail));
    static constexpr std::size_t entryBytes = blockAligned(sizeof(Entry));

    static unsigned char* bytesOf(Entry* entry) noexcept {
        return static_cast<unsigned char*>(static_cast<void*>(entry));
    }
    static Tail* tailOf(Entry* entry) noexcept {
        return std::launder(static_cast<Tail*>(static_cast<void*>(bytesOf(entry) - tailBytes)));
    }
    static void* blockOf(Entry* entry) noexcept {
        return bytesOf(entry) - tailBytes - tailOf(entry)->resourceRoom;
    }

public:
    static_assert(alignof(Entry) <= alignof(std::max_align_t), "an entry aligned as operator new aligns");

    // A new entry, made of `args`, after `resourceRoom` bytes for a resource made in place
    // (ResourcePlace's room, or 0 for none); if that throws, the block is freed and nothing is
    // made.
    template <class... Args>
    static Entry* make(std::size_t resourceRoom, Args&&... args) {
        const std::size_t before = resourceRoom == 0 ? 0 : blockAligned(resourceRoom);
        auto* const block =
            static_cast<unsigned char*>(::operator new(before + tailBytes + entryBytes + room));
        Entry* entry = nullptr;
        try {
            entry = ::new (block + before + tailBytes) Entry(std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(block);
            throw;
        }
        ::new (block + before) Tail(before);
        // The analyser loses the block behind an entry past a resource's room; end() finds it
        // from the entry's address.
        return entry;  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    }

    // The table is done with the entry: destroys it, and frees the block unless a control
    // block in it lives on.
    static void end(Entry* entry) noexcept {
        Tail* const tail = tailOf(entry);
        void* const block = blockOf(entry);
        entry->~Entry();
        BlockHolders::letGo(&tail->holders, block);
    }

    // Whether a handle may be published for `entry` again: the last one's control block has
    // gone from the room. Once true, it stays so until the next publication.
    static bool roomFree(Entry* entry) noexcept {
        return !tailOf(entry)->roomTaken.load(std::memory_order_acquire);
    }

    // Where the resource that a factory returns by value goes on `entry`'s miss: the entry's
    // room if it keeps one, the heap otherwise.
    template <class Resource, class Handles>
    static ResourcePlace<Resource, Handles> resourcePlace(Entry* entry) noexcept {
        if (tailOf(entry)->resourceRoom == 0) return {};
        assert(tailOf(entry)->resourceRoom == blockAligned(ResourcePlace<Resource, Handles>::room));
        return ResourcePlace<Resource, Handles>(blockOf(entry));
    }

    // Hands the control block of the handle published for `entry` its room in the entry's
    // block; a handle's control block is allocated once, so the room is asked for once a
    // publication, and only once the last one's has gone (see roomFree).
    template <class Value>
    class Allocator {
    public:
        using value_type = Value;

        explicit Allocator(Entry* owner) noexcept : entry(owner) {}
        template <class Other>
        explicit Allocator(const Allocator<Other>& other) noexcept : entry(other.entry) {}

        Value* allocate(std::size_t count) noexcept {
            static_assert(sizeof(Value) <= room && alignof(Value) <= alignof(std::max_align_t),
                          "a handle's control block too large for the room an entry keeps for it");
            assert(count == 1);
            (void)count;
            Tail* const tail = tailOf(entry);
            // Only a publication, by the one thread that holds the entry reserved, sets it.
            assert(!tail->roomTaken.load(std::memory_order_relaxed));
            tail->roomTaken.store(true, std::memory_order_relaxed);
            tail->holders.add();
            return static_cast<Value*>(static_cast<void*>(bytesOf(entry) + entryBytes));
        }

        void deallocate(Value* /*controlBlock*/, std::size_t /*count*/) noexcept {
            Tail* const tail = tailOf(entry);
            tail->roomTaken.store(false, std::memory_order_release);
            BlockHolders::letGo(&tail->holders, blockOf(entry));
        }

        template <class Other>
        bool operator==(const Allocator<Other>& other) const noexcept {
            return entry == other.entry;
        }
        template <class Other>
        bool operator!=(const Allocator<Other>& other) const noexcept {
            return entry != other.entry;
        }

    private:
        template <class Other>
        friend class Allocator;
        Entry* entry;
    };
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ENTRYBLOCK_HPP
