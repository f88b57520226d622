#include "support/FailingNew.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Atomic, since the thread-safe cache frees what it drops on another thread; the counts
// are exact once that thread has done its work.
std::atomic<long> countdown{0};  // 0: nothing is to fail
std::atomic<bool> hasFired{false};
std::atomic<long> live{0};
std::atomic<long> total{0};
std::atomic<std::size_t> bytes{0};

// Each block is preceded by the size that was asked for, so that the bytes given back are
// known whichever form of delete frees it, sized or not. A header as large as the widest
// alignment keeps the block itself as aligned as malloc's.
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    if (countdown.load() > 0 && --countdown == 0) {
        hasFired = true;
        throw std::bad_alloc();
    }
    void* raw = std::malloc(header + size);
    if (raw == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    ++live;
    ++total;
    bytes += size;
    return static_cast<char*>(raw) + header;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    void* raw = static_cast<char*>(block) - header;
    --live;
    bytes -= *static_cast<const std::size_t*>(raw);
    std::free(raw);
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
