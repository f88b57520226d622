// CacheLineAllocator: an allocator whose every block starts a cache line of its own, for the
// control blocks of the handles a thread-safe cache gives out. Not for containers' storage.
//
// Every hit writes the reference counts of the resource it hands out; counts of resources
// made one after the other would otherwise share lines, so that hits on different keys from
// different threads would contend for them.
#ifndef REGISTRY_DETAIL_CACHELINEALLOCATOR_HPP
#define REGISTRY_DETAIL_CACHELINEALLOCATOR_HPP

#include <cstddef>
#include <new>

namespace registry::detail {

template <class Value>
struct CacheLineAllocator {
    using value_type = Value;
    static constexpr std::align_val_t line{64};

    CacheLineAllocator() = default;
    template <class Other>
    explicit CacheLineAllocator(const CacheLineAllocator<Other>& /*other*/) {}

    Value* allocate(std::size_t count) {
        return static_cast<Value*>(::operator new(count * sizeof(Value), line));
    }
    void deallocate(Value* block, std::size_t /*count*/) { ::operator delete(block, line); }

    template <class Other>
    bool operator==(const CacheLineAllocator<Other>& /*other*/) const {
        return true;
    }
    template <class Other>
    bool operator!=(const CacheLineAllocator<Other>& /*other*/) const {
        return false;
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_CACHELINEALLOCATOR_HPP
