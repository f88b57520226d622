// ResourcePlace: where a miss puts the resource that a factory returns by value: in the room
// that its entry's block keeps for it (see EntryBlock), with its control block, or on the heap
// where the store keeps no such room. Not a way to make a resource outside a miss.
#ifndef REGISTRY_DETAIL_RESOURCEPLACE_HPP
#define REGISTRY_DETAIL_RESOURCEPLACE_HPP

#include <cassert>
#include <cstddef>
#include <new>
#include <utility>

#include "registry/detail/BlockHolders.hpp"

namespace registry::detail {

template <class Resource, class Handles>
class ResourcePlace {
public:
    using Handle = typename Handles::template Shared<Resource>;

    // The room a resource made in place takes with its control block, at most: the control
    // block's virtual table pointer, counts, pointer and allocator (a pointer, which Boost's
    // keeps twice), the resource, and its alignment. A store whose factory returns resources
    // by value keeps it at the start of each entry's block, the block's holders right after
    // it, aligned as operator new aligns (see EntryBlock).
    static constexpr std::size_t room = 6 * sizeof(void*) + sizeof(Resource) + alignof(Resource);

    // The heap: the resource in a block of its own, its control block in another, both freed
    // as it dies, whatever a weak reference to it or an expired entry keeps.
    ResourcePlace() = default;
    // The room at the start of `block`.
    explicit ResourcePlace(void* block) noexcept : bytes(block) {}

    // The handle of `made`, moved into the place. In a room, allocates nothing; the room is
    // taken once, so a place is put into once.
    Handle put(Resource&& made) const {
        if (bytes == nullptr) return Handle(new Resource(std::move(made)));
        return Handles::template allocate<Resource>(RoomAllocator<Resource>(*this), std::move(made));
    }

private:
    // Hands the resource's control block the room, counted among the block's holders.
    template <class Value>
    class RoomAllocator {
    public:
        using value_type = Value;
        template <class Other>
        struct rebind {
            using other = RoomAllocator<Other>;
        };

        explicit RoomAllocator(const ResourcePlace& of) noexcept : place(of) {}
        template <class Other>
        explicit RoomAllocator(const RoomAllocator<Other>& other) noexcept : place(other.place) {}

        Value* allocate(std::size_t count) noexcept {
            static_assert(sizeof(Value) <= room && alignof(Value) <= alignof(std::max_align_t),
                          "a resource's control block too large for the room an entry keeps for it");
            assert(count == 1);
            (void)count;
            place.holders()->add();
            return static_cast<Value*>(place.bytes);
        }

        void deallocate(Value* /*controlBlock*/, std::size_t /*count*/) noexcept {
            BlockHolders::letGo(place.holders(), place.bytes);
        }

        template <class Other>
        bool operator==(const RoomAllocator<Other>& other) const noexcept {
            return place.bytes == other.place.bytes;
        }
        template <class Other>
        bool operator!=(const RoomAllocator<Other>& other) const noexcept {
            return place.bytes != other.place.bytes;
        }

    private:
        template <class Other>
        friend class RoomAllocator;
        ResourcePlace place;
    };

    BlockHolders* holders() const noexcept {
        return std::launder(static_cast<BlockHolders*>(
            static_cast<void*>(static_cast<unsigned char*>(bytes) + blockAligned(room))));
    }

    void* bytes = nullptr;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RESOURCEPLACE_HPP
