// LinePaddedAllocator: an allocator whose every block is a cache line long at least, for the
// control blocks of the handles a thread-safe cache gives out. Not for containers' storage.
//
// Every hit writes the reference counts at the start of the resource's control block; counts
// of resources made one after the other would otherwise share lines, so that hits on
// different keys from different threads would contend for them. Blocks of a line or more
// start a line apart at least, so their counts, at the same offset in each, never share one.
// Aligning the blocks to lines did the same, but glibc's aligned allocation splits a larger
// chunk and frees its head: a hundred nanoseconds more on every miss.
#ifndef REGISTRY_DETAIL_LINEPADDEDALLOCATOR_HPP
#define REGISTRY_DETAIL_LINEPADDEDALLOCATOR_HPP

#include <algorithm>
#include <cstddef>
#include <new>

namespace registry::detail {

template <class Value>
struct LinePaddedAllocator {
    using value_type = Value;
    static constexpr std::size_t line = 64;

    LinePaddedAllocator() = default;
    template <class Other>
    explicit LinePaddedAllocator(const LinePaddedAllocator<Other>& /*other*/) {}

    Value* allocate(std::size_t count) { return static_cast<Value*>(::operator new(padded(count))); }
    void deallocate(Value* block, std::size_t /*count*/) { ::operator delete(block); }

    template <class Other>
    bool operator==(const LinePaddedAllocator<Other>& /*other*/) const {
        return true;
    }
    template <class Other>
    bool operator!=(const LinePaddedAllocator<Other>& /*other*/) const {
        return false;
    }

private:
    static std::size_t padded(std::size_t count) { return std::max(count * sizeof(Value), line); }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_LINEPADDEDALLOCATOR_HPP
