// The heap that the cache holds, counted by the benchmark's operator new:
// - per entry, live and after its resource has died, for every option, with the real
//   resources, made with `new` and a separate handle or with make_shared, and with a payload
//   made with make_shared or returned by value;
// - for the reclaiming options, what is left after many distinct keys have been made and
//   released: one at a time (the check: no entry and the heap as it was, from a cache that
//   has held one key), then all held at once and released together (what the table keeps
//   of its largest size is shown, not checked).
// Entries of the thread-safe cache are freed after a grace period, so the heap is read only
// once they are.
#include <cstdio>
#include <iostream>
#include <vector>

#include <boost/make_shared.hpp>

#include "bench/BenchSupport.hpp"
#include "resources/Image.hpp"
#include "resources/ImageList.hpp"

namespace {

// The heap gone since `before`, in bytes or blocks, per `count` things.
double perThing(std::size_t now, std::size_t before, std::size_t count) {
    return (static_cast<double>(now) - static_cast<double>(before)) / static_cast<double>(count);
}

long long grownBy(std::size_t now, std::size_t before) {
    return static_cast<long long>(now) - static_cast<long long>(before);
}

template <class Key, class Resource, class Index, class Lifetime, class Make>
void measureEntry(const char* option, const char* keyName, const char* resourceName, const char* how,
                  Make make) {
    constexpr std::size_t count = 1024;
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    registry::waitForDroppedEntries();
    const HeapUse before = heapInUse();
    registry::RessourceCache<Key, Resource, BenchOptions<Index, Lifetime>> cache(make);
    std::vector<boost::shared_ptr<Resource>> held;
    held.reserve(count);
    const HeapUse withVector = heapInUse();
    for (const Key& key : keys) held.push_back(cache.get(key));
    const HeapUse live = heapInUse();
    held.clear();
    held.shrink_to_fit();
    registry::waitForDroppedEntries();
    const HeapUse expired = heapInUse();
    std::printf("%-16s %-13s %-10s %-12s %9.1f %7.2f %10.1f %7.2f\n", option, keyName, resourceName, how,
                perThing(live.bytes, withVector.bytes, count),
                perThing(live.blocks, withVector.blocks, count), perThing(expired.bytes, before.bytes, count),
                perThing(expired.blocks, before.blocks, count));
}

template <class Index, class Lifetime>
void measureOption(const char* option) {
    std::cerr << "heap per entry: " << option << "\n";
    measureEntry<ImageKey, Image, Index, Lifetime>(
        option, "ImageKey", "Image", "new",
        [](const ImageKey& key) { return boost::shared_ptr<Image>(new Image(key.get<0>(), key.get<1>())); });
    measureEntry<ImageKey, Image, Index, Lifetime>(
        option, "ImageKey", "Image", "make_shared",
        [](const ImageKey& key) { return boost::make_shared<Image>(key.get<0>(), key.get<1>()); });
    measureEntry<ImageListKey, ImageList, Index, Lifetime>(
        option, "ImageListKey", "ImageList", "new",
        [](const ImageListKey&) { return boost::shared_ptr<ImageList>(new ImageList); });
    measureEntry<ImageListKey, ImageList, Index, Lifetime>(
        option, "ImageListKey", "ImageList", "make_shared",
        [](const ImageListKey&) { return boost::make_shared<ImageList>(); });
    // The program's resources cannot be moved: a factory by value is measured on a payload
    // that can, beside the same payload made with make_shared.
    measureEntry<ImageKey, Payload, Index, Lifetime>(option, "ImageKey", "Payload", "make_shared",
                                                     &makePayloadInOneBlock<PayloadHandle, ImageKey>);
    measureEntry<ImageKey, Payload, Index, Lifetime>(option, "ImageKey", "Payload", "by value",
                                                     [](const ImageKey& key) { return Payload(key); });
}

// Makes and releases `count` distinct keys one at a time, then `count` others all held at
// once. True if the first leaves the cache empty and the heap exactly as it was.
template <class Cache, class Key>
bool checkReclaimed(const char* option, const char* keyName, std::size_t count) {
    std::cerr << "reclamation check: " << option << ", " << keyName << ", " << count << " keys\n";
    Cache cache(&makePayload<Key>);
    // A hash table keeps its smallest array once it has had one entry: that is the empty
    // cache's own share, not a key's.
    cache.get(makeKey<Key>(2 * count)).reset();
    registry::waitForDroppedEntries();
    const HeapUse before = heapInUse();
    for (std::size_t i = 0; i < count; ++i) {
        const PayloadHandle handle = cache.get(makeKey<Key>(i));
        benchmark::DoNotOptimize(handle.get());
    }
    registry::waitForDroppedEntries();
    const HeapUse afterOneByOne = heapInUse();
    const int leftOneByOne = cache.count();
    {
        std::vector<PayloadHandle> held;
        held.reserve(count);
        for (std::size_t i = count; i < 2 * count; ++i) held.push_back(cache.get(makeKey<Key>(i)));
    }
    registry::waitForDroppedEntries();
    const HeapUse afterAllAtOnce = heapInUse();
    const bool reclaimed =
        leftOneByOne == 0 && afterOneByOne.bytes == before.bytes && afterOneByOne.blocks == before.blocks;
    std::printf("%-16s %-13s %9zu %8d %11lld %8lld %8d %11lld %8lld  %s\n", option, keyName, count,
                leftOneByOne, grownBy(afterOneByOne.bytes, before.bytes),
                grownBy(afterOneByOne.blocks, before.blocks), cache.count(),
                grownBy(afterAllAtOnce.bytes, before.bytes), grownBy(afterAllAtOnce.blocks, before.blocks),
                reclaimed ? "ok" : "NOT RECLAIMED");
    return reclaimed;
}

template <class Key>
bool checkReclaimedFor(const char* keyName, std::size_t count) {
    const bool hashed = checkReclaimed<ReclaimingHashedCache<Key>, Key>("hashed+reclaim", keyName, count);
    const bool ordered = checkReclaimed<ReclaimingOrderedCache<Key>, Key>("ordered+reclaim", keyName, count);
    const bool safe = checkReclaimed<ConcurrentCache<Key>, Key>("thread-safe", keyName, count);
    return hashed && ordered && safe;
}

}  // namespace

bool printMemory(std::size_t reclaimedKeys) {
    countHeapFromNowOn();
    // The real resources announce themselves on standard output; not here.
    std::streambuf* const console = std::cout.rdbuf(nullptr);
    std::printf(
        "\nHeap per cache entry (bytes as requested from operator new, and blocks; malloc adds its own\n"
        "header to each block), 1024 entries. Keys: \"car\", \"tree\", \"spaceship\", \"house\"; list keys\n"
        "hold 5 indices. expired: what stays once every resource has died, the cache's own share included\n");
    std::printf("%-16s %-13s %-10s %-12s %9s %7s %10s %7s\n", "option", "key", "resource", "made with",
                "live B", "blocks", "expired B", "blocks");
    measureOption<registry::OrderedIndex, registry::KeepExpired>("default");
    measureOption<registry::HashedIndex, registry::KeepExpired>("hashed");
    measureOption<registry::OrderedIndex, registry::ReclaimExpired>("ordered+reclaim");
    measureOption<registry::HashedIndex, registry::ReclaimExpired>("hashed+reclaim");
    measureOption<registry::ConcurrentHashedIndex, registry::ReclaimExpired>("thread-safe");
    measureOption<registry::StripedHashedIndex, registry::ReclaimExpired>("striped");
    std::cout.rdbuf(console);

    std::printf(
        "\nReclaiming caches after distinct keys made and released (resources: Payload). one by one: each\n"
        "released before the next is made, then count() and the heap's growth from the cache as it was\n"
        "after one key (must be 0); all at once: as many other keys held together, then all released\n");
    std::printf("%-16s %-13s %9s %8s %11s %8s %8s %11s %8s\n", "option", "key", "keys", "count", "bytes",
                "blocks", "count", "bytes", "blocks");
    const bool images = checkReclaimedFor<ImageKey>("ImageKey", reclaimedKeys);
    const bool lists = checkReclaimedFor<ImageListKey>("ImageListKey", reclaimedKeys);
    return images && lists;
}
