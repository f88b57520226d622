#include "support/FailingNew.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

// Atomic, since the thread-safe cache frees what it drops on another thread; the counts
// are exact once that thread has done its work.
std::atomic<long> countdown{0};  // 0: nothing is to fail
std::atomic<bool> hasFired{false};
std::atomic<long> live{0};
std::atomic<long> total{0};
std::atomic<std::size_t> bytes{0};

// Each block is preceded by the size that was asked for, so that the bytes given back are
// known whichever form of delete frees it, sized or not. A header as large as the block's
// alignment (at least malloc's) keeps the block itself aligned.
constexpr std::size_t usualAlignment = alignof(std::max_align_t);

std::size_t headerFor(std::size_t alignment) {
    return alignment > usualAlignment ? alignment : usualAlignment;
}

// Windows's C library has no aligned_alloc, and its aligned blocks need a free of their own.
void* alignedAllocate(std::size_t alignment, std::size_t size) {
#ifdef _WIN32
    return _aligned_malloc(size, alignment);
#else
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}

void alignedRelease(void* raw) {
#ifdef _WIN32
    _aligned_free(raw);
#else
    std::free(raw);
#endif
}

void* allocate(std::size_t size, std::size_t alignment = usualAlignment) {
    if (countdown.load() > 0 && --countdown == 0) {
        hasFired = true;
        throw std::bad_alloc();
    }
    const std::size_t header = headerFor(alignment);
    void* raw =
        alignment > usualAlignment ? alignedAllocate(alignment, header + size) : std::malloc(header + size);
    if (raw == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    ++live;
    ++total;
    bytes += size;
    return static_cast<char*>(raw) + header;
}

void release(void* block, std::size_t alignment = usualAlignment) noexcept {
    if (block == nullptr) return;
    void* raw = static_cast<char*>(block) - headerFor(alignment);
    --live;
    bytes -= *static_cast<const std::size_t*>(raw);
    if (alignment > usualAlignment) {
        alignedRelease(raw);
    } else {
        std::free(raw);
    }
}

}  // namespace

namespace failing_new {

void failAt(long k) {
    countdown = k;
    hasFired = false;
}

void disarm() {
    countdown = 0;
}

bool fired() {
    return hasFired;
}

long liveBlocks() {
    return live;
}

long allocations() {
    return total;
}

std::size_t liveBytes() {
    return bytes;
}

}  // namespace failing_new

// Every form that allocates goes through allocate(), every form that frees through
// release(), so the counts cannot drift whichever pair the library picks.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept {
    release(block);
}

// The over-aligned forms, which the thread-safe cache uses for each resource's counts.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    release(block, static_cast<std::size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
    release(block, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::size_t /*size*/, std::align_val_t alignment) noexcept {
    release(block, static_cast<std::size_t>(alignment));
}
void operator delete[](void* block, std::size_t /*size*/, std::align_val_t alignment) noexcept {
    release(block, static_cast<std::size_t>(alignment));
}
