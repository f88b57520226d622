#include "bench/BenchSupport.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

// Heap use, counted for the memory tables. Each block carries its size in a header of its
// own, so that a delete that is not told the size (clang's default) still counts it off;
// every case pays the same two relaxed increments per allocation, and a hit makes none.
// The counters are atomic since entries of the thread-safe cache are freed on liburcu's
// call_rcu thread.
namespace {
constexpr std::size_t blockHeader = alignof(std::max_align_t);
std::atomic<std::size_t> heapBytes{0};
std::atomic<std::size_t> heapBlocks{0};
}  // namespace

HeapUse heapInUse() {
    return {heapBytes.load(std::memory_order_relaxed), heapBlocks.load(std::memory_order_relaxed)};
}

namespace {
// The header is as large as the block's alignment, malloc's or more, so that the block
// stays aligned.
std::size_t headerFor(std::size_t alignment) {
    return std::max(alignment, blockHeader);
}

void* allocateCounted(std::size_t size, std::size_t alignment) {
    const std::size_t header = headerFor(alignment);
    void* const raw =
        alignment > blockHeader
            ? std::aligned_alloc(alignment, (header + size + alignment - 1) / alignment * alignment)
            : std::malloc(header + size);
    if (raw == nullptr) throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof size);
    heapBytes.fetch_add(size, std::memory_order_relaxed);
    heapBlocks.fetch_add(1, std::memory_order_relaxed);
    return static_cast<unsigned char*>(raw) + header;
}

void releaseCounted(void* block, std::size_t alignment) noexcept {
    if (block == nullptr) return;
    void* const raw = static_cast<unsigned char*>(block) - headerFor(alignment);
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    heapBytes.fetch_sub(size, std::memory_order_relaxed);
    heapBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(raw);
}
}  // namespace

void* operator new(std::size_t size) {
    return allocateCounted(size, blockHeader);
}
void operator delete(void* block) noexcept {
    releaseCounted(block, blockHeader);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
    releaseCounted(block, blockHeader);
}
// The over-aligned forms, which the thread-safe cache uses for each resource's counts.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateCounted(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    releaseCounted(block, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::size_t /*size*/, std::align_val_t alignment) noexcept {
    releaseCounted(block, static_cast<std::size_t>(alignment));
}

namespace {
const char* const families[] = {"car", "tree", "spaceship", "house"};
constexpr std::size_t familyCount = sizeof families / sizeof families[0];
}  // namespace

template <>
ImageKey makeKey<ImageKey>(std::size_t i) {
    return {families[i % familyCount], static_cast<int>(i / familyCount)};
}
template <>
ImageListKey makeKey<ImageListKey>(std::size_t i) {
    const int first = static_cast<int>(i / familyCount);
    return ImageListKey(families[i % familyCount], {first, first + 1, first + 2, first + 3, first + 4});
}

std::vector<std::size_t> lookupOrder(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // A fixed seed on purpose: every run looks the keys up in the same order.
    std::shuffle(order.begin(), order.end(), std::mt19937(20261222));  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    return order;
}

const long entryCounts[3] = {16, 1024, 65536};

void registerPerCount(const char* keyName, std::initializer_list<NamedCase> cases) {
    for (const NamedCase& named : cases) {
        auto* benchmark =
            benchmark::RegisterBenchmark((std::string(named.name) + "/" + keyName).c_str(), named.function);
        for (const long count : entryCounts) benchmark->Arg(count);
    }
}

void Results::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (single || median) nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
    }
}

double Results::time(const std::string& name) const {
    const auto found = nanoseconds.find(name);
    return found == nanoseconds.end() ? 0.0 : found->second;
}

double ratio(double a, double b) {
    return a > 0 && b > 0 ? a / b : 0.0;
}
