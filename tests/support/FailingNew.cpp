#include "support/FailingNew.hpp"

#include <cstdlib>
#include <new>

namespace {

long countdown = 0;  // 0: nothing is to fail
bool hasFired = false;
long live = 0;
long total = 0;

void* allocate(std::size_t size) {
    if (countdown > 0 && --countdown == 0) {
        hasFired = true;
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    ++live;
    ++total;
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    --live;
    std::free(block);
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
