// What RessourceCache costs next to what a user would otherwise write or reach for:
//   hit    RessourceCache::get on a live key;
//   floor  the same std::map<Key, boost::weak_ptr<R>> find and lock, written bare: the least
//          that a map of weak references can cost;
//   peer   Boost.Flyweight (key_value, refcounted, hashed factory, no locking) on the same keys;
//   miss   get on an expired key (the resource is made again) and on an absent one;
//   count  count() with half of the entries expired.
// After the timings come a summary with the ratios, and the heap cost of an entry.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/flyweight/flyweight.hpp>
#include <boost/flyweight/hashed_factory.hpp>
#include <boost/flyweight/key_value.hpp>
#include <boost/flyweight/no_locking.hpp>
#include <boost/flyweight/refcounted.hpp>
#include <boost/flyweight/static_holder.hpp>
#include <boost/functional/hash.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "core/RessourceCache.hpp"
#include "resources/Image.hpp"
#include "resources/ImageKey.hpp"
#include "resources/ImageList.hpp"
#include "resources/ImageListKey.hpp"

// Heap use, counted for the memory table. Every case pays the same two increments per
// allocation, and a hit makes none.
namespace {
std::size_t heapBytes = 0;
std::size_t heapBlocks = 0;
}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    heapBytes += size;
    ++heapBlocks;
    return block;
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    heapBytes -= size;
    --heapBlocks;
    std::free(block);
}

namespace {

// A resource whose construction does no I/O, so that a miss measures the cache.
struct Payload {
    explicit Payload(const ImageKey& key) : value(key.get<1>()) {}
    explicit Payload(const ImageListKey& key) : value(static_cast<int>(key.get<1>().size())) {}
    int value;
};

const char* const families[] = {"car", "tree", "spaceship", "house"};
constexpr std::size_t familyCount = sizeof families / sizeof families[0];

// Key i: family i mod 4; for a list key, five consecutive indices from i / 4.
template <class Key>
Key makeKey(std::size_t i);
template <>
ImageKey makeKey<ImageKey>(std::size_t i) {
    return {families[i % familyCount], static_cast<int>(i / familyCount)};
}
template <>
ImageListKey makeKey<ImageListKey>(std::size_t i) {
    const int first = static_cast<int>(i / familyCount);
    return ImageListKey(families[i % familyCount], {first, first + 1, first + 2, first + 3, first + 4});
}

template <class Key>
std::vector<Key> makeKeys(std::size_t first, std::size_t count) {
    std::vector<Key> keys;
    keys.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) keys.push_back(makeKey<Key>(i));
    return keys;
}

// The same pseudo-random order of lookups in every run and every case.
std::vector<std::size_t> lookupOrder(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // A fixed seed on purpose: every run looks the keys up in the same order.
    std::shuffle(order.begin(), order.end(), std::mt19937(20261222));  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    return order;
}

template <class Key>
boost::shared_ptr<Payload> makePayload(const Key& key) {
    return boost::shared_ptr<Payload>(new Payload(key));
}

template <class Key>
using Cache = RessourceCache<Key, Payload>;

struct KeyHash {
    std::size_t operator()(const ImageKey& key) const {
        std::size_t seed = boost::hash_value(key.get<0>());
        boost::hash_combine(seed, key.get<1>());
        return seed;
    }
    std::size_t operator()(const ImageListKey& key) const {
        std::size_t seed = boost::hash_value(key.get<0>());
        boost::hash_range(seed, key.get<1>().begin(), key.get<1>().end());
        return seed;
    }
};

template <class Key>
using Flyweight = boost::flyweight<boost::flyweights::key_value<Key, Payload>, boost::flyweights::refcounted,
                                   boost::flyweights::hashed_factory<KeyHash>, boost::flyweights::no_locking>;

// Cycles through the lookup order.
class Cursor {
public:
    explicit Cursor(std::size_t count) : order(lookupOrder(count)) {}
    std::size_t next() {
        const std::size_t current = order[position];
        if (++position == order.size()) position = 0;
        return current;
    }

private:
    std::vector<std::size_t> order;
    std::size_t position = 0;
};

// The timed part of a get case: one get a turn, in the fixed order.
template <class Key>
void getInTurn(benchmark::State& state, Cache<Key>& cache, const std::vector<Key>& keys) {
    Cursor cursor(keys.size());
    for (auto _ : state) {
        boost::shared_ptr<Payload> handle = cache.get(keys[cursor.next()]);
        benchmark::DoNotOptimize(handle.get());
    }
}

template <class Key>
void hit(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    Cache<Key> cache(&makePayload<Key>);
    std::vector<boost::shared_ptr<Payload>> held;
    held.reserve(count);
    for (const Key& key : keys) held.push_back(cache.get(key));
    getInTurn(state, cache, keys);
}

template <class Key>
void floor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    std::map<Key, boost::weak_ptr<Payload>> entries;
    std::vector<boost::shared_ptr<Payload>> held;
    held.reserve(count);
    for (const Key& key : keys) {
        held.push_back(makePayload(key));
        entries.emplace(key, held.back());
    }
    Cursor cursor(count);
    for (auto _ : state) {
        boost::shared_ptr<Payload> handle;
        const auto found = entries.find(keys[cursor.next()]);
        if (found != entries.end()) handle = found->second.lock();
        benchmark::DoNotOptimize(handle.get());
    }
}

template <class Key>
void peer(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    std::vector<Flyweight<Key>> held;
    held.reserve(count);
    for (const Key& key : keys) held.emplace_back(key);
    Cursor cursor(count);
    for (auto _ : state) {
        Flyweight<Key> handle(keys[cursor.next()]);
        benchmark::DoNotOptimize(&handle.get());
    }
}

template <class Key>
void missExpired(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    Cache<Key> cache(&makePayload<Key>);
    for (const Key& key : keys) cache.get(key).reset();
    getInTurn(state, cache, keys);
}

// Each absent key can miss only once, so a pool of them is used up and the cache rebuilt,
// untimed, whenever the pool runs dry.
template <class Key>
void missAbsent(benchmark::State& state) {
    const auto liveCount = static_cast<std::size_t>(state.range(0));
    const std::size_t poolSize = std::max<std::size_t>(liveCount, 4096);
    const std::vector<Key> live = makeKeys<Key>(0, liveCount);
    const std::size_t firstAbsent = liveCount;
    const std::vector<Key> absent = makeKeys<Key>(firstAbsent, poolSize);
    const std::vector<std::size_t> order = lookupOrder(poolSize);
    std::size_t used = poolSize;
    std::unique_ptr<Cache<Key>> cache;
    std::vector<boost::shared_ptr<Payload>> held;
    for (auto _ : state) {
        if (used == poolSize) {
            state.PauseTiming();
            held.clear();
            cache = std::make_unique<Cache<Key>>(&makePayload<Key>);
            for (const Key& key : live) held.push_back(cache->get(key));
            used = 0;
            state.ResumeTiming();
        }
        boost::shared_ptr<Payload> handle = cache->get(absent[order[used++]]);
        benchmark::DoNotOptimize(handle.get());
    }
}

template <class Key>
void countHalfExpired(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    Cache<Key> cache(&makePayload<Key>);
    std::vector<boost::shared_ptr<Payload>> held;
    for (std::size_t i = 0; i < count; ++i) {
        boost::shared_ptr<Payload> handle = cache.get(keys[i]);
        if (i % 2 == 0) held.push_back(handle);
    }
    for (auto _ : state) benchmark::DoNotOptimize(cache.count());
}

const long sizes[] = {16, 1024, 65536};

template <class Key>
void registerFor(const std::string& keyName) {
    using Case = void (*)(benchmark::State&);
    const std::pair<const char*, Case> cases[] = {
        {"hit", &hit<Key>},
        {"floor", &floor<Key>},
        {"peer", &peer<Key>},
        {"miss-expired", &missExpired<Key>},
        {"miss-absent", &missAbsent<Key>},
        {"count", &countHalfExpired<Key>},
    };
    for (const auto& [name, function] : cases) {
        auto* benchmark = benchmark::RegisterBenchmark((std::string(name) + "/" + keyName).c_str(), function);
        for (const long size : sizes) benchmark->Arg(size);
    }
}

// Keeps each case's time per operation: the median when repeated, else the single run.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median) nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    double time(const std::string& name) const {
        const auto found = nanoseconds.find(name);
        return found == nanoseconds.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> nanoseconds;
};

void printSummary(const Collector& results) {
    std::printf(
        "\nTime per operation in ns (medians when repeated); ours = RessourceCache::get on a live key\n");
    std::printf("%-13s %6s %9s %9s %9s %11s %10s %13s %12s %10s\n", "key", "N", "ours", "floor", "peer",
                "ours/floor", "ours/peer", "miss-expired", "miss-absent", "count");
    for (const char* key : {"ImageKey", "ImageListKey"}) {
        for (const long size : sizes) {
            const auto time = [&](const char* name) {
                return results.time(std::string(name) + "/" + key + "/" + std::to_string(size));
            };
            const double ours = time("hit");
            const double bare = time("floor");
            const double flyweight = time("peer");
            std::printf("%-13s %6ld %9.1f %9.1f %9.1f %11.3f %10.3f %13.1f %12.1f %10.1f\n", key, size, ours,
                        bare, flyweight, bare > 0 ? ours / bare : 0.0, flyweight > 0 ? ours / flyweight : 0.0,
                        time("miss-expired"), time("miss-absent"), time("count"));
        }
    }
}

// Heap bytes (as requested from operator new) and blocks that one entry holds, live and
// after its resource has died, for a resource made with `new` and a separate handle and
// for one made with make_shared.
template <class Key, class Resource, class Make>
void measureEntry(const char* keyName, const char* resourceName, const char* how, Make make) {
    constexpr std::size_t count = 1024;
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    const std::size_t bytesBefore = heapBytes;
    const std::size_t blocksBefore = heapBlocks;
    RessourceCache<Key, Resource> cache(make);
    std::vector<boost::shared_ptr<Resource>> held;
    held.reserve(count);
    const std::size_t bytesWithVector = heapBytes;
    const std::size_t blocksWithVector = heapBlocks;
    for (const Key& key : keys) held.push_back(cache.get(key));
    const double liveBytes = static_cast<double>(heapBytes - bytesWithVector) / count;
    const double liveBlocks = static_cast<double>(heapBlocks - blocksWithVector) / count;
    held.clear();
    held.shrink_to_fit();
    const double expiredBytes = static_cast<double>(heapBytes - bytesBefore) / count;
    const double expiredBlocks = static_cast<double>(heapBlocks - blocksBefore) / count;
    std::printf("%-13s %-10s %-12s %10.1f %7.2f %13.1f %10.2f\n", keyName, resourceName, how, liveBytes,
                liveBlocks, expiredBytes, expiredBlocks);
}

void printMemory() {
    // The real resources announce themselves on standard output; not here.
    std::streambuf* const console = std::cout.rdbuf(nullptr);
    std::printf(
        "\nHeap per cache entry (bytes as requested from operator new, and blocks; malloc adds its own\n"
        "header to each block). Keys: \"car\", \"tree\", \"spaceship\", \"house\"; list keys hold 5 "
        "indices.\n");
    std::printf("%-13s %-10s %-12s %10s %7s %13s %10s\n", "key", "resource", "made with", "live B", "blocks",
                "expired B", "blocks");
    measureEntry<ImageKey, Image>("ImageKey", "Image", "new", [](const ImageKey& key) {
        return boost::shared_ptr<Image>(new Image(key.get<0>(), key.get<1>()));
    });
    measureEntry<ImageKey, Image>("ImageKey", "Image", "make_shared", [](const ImageKey& key) {
        return boost::make_shared<Image>(key.get<0>(), key.get<1>());
    });
    measureEntry<ImageListKey, ImageList>("ImageListKey", "ImageList", "new", [](const ImageListKey&) {
        return boost::shared_ptr<ImageList>(new ImageList);
    });
    measureEntry<ImageListKey, ImageList>(
        "ImageListKey", "ImageList", "make_shared",
        [](const ImageListKey&) { return boost::make_shared<ImageList>(); });
    std::cout.rdbuf(console);
}

}  // namespace

int main(int argc, char** argv) {
    registerFor<ImageKey>("ImageKey");
    registerFor<ImageListKey>("ImageListKey");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    printSummary(collector);
    printMemory();
    return 0;
}
