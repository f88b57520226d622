// What a cache pays off the hit path, on one thread, among N live keys:
//   miss, absent   get on a key the cache has never seen: the factory, the entry, and (for
//                  a reclaiming cache) the tracking handle;
//   miss, expired  get on a key whose resource has died, in a cache that keeps the entry;
//   last release   dropping the only handle of a live resource: its destruction, and (for a
//                  reclaiming cache) the erasure of its entry; for the thread-safe cache
//                  with visits allowed, also the look at each visiting thread's record, with
//                  8 threads of the process having visited;
//   count          count() with half of the entries expired, in a cache that keeps them.
// The resource's constructor does no I/O, so that the figures are the cache's.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "bench/PoolCases.hpp"

namespace {

// A cache that has made every key's resource and seen it die. A miss on one makes it again
// and lets it go, so that the timed loop leaves the cache as it found it.
template <class Cache, class Key>
struct ExpiredKeys {
    explicit ExpiredKeys(std::size_t count) : keys(makeKeys<Key>(0, count)), cache(&makePayload<Key>) {
        for (const Key& key : keys) cache.get(key).reset();
    }
    const std::vector<Key> keys;
    Cache cache;
};

template <class Cache, class Key>
void missExpired(benchmark::State& state) {
    auto& expired = setUpFor<ExpiredKeys<Cache, Key>>(state);
    getInTurn(state, expired.cache, expired.keys);
}

// With visits allowed, a last release reads the record of every thread of the process that
// has visited: 8 threads visit together first, so that at least 8 records are there, whatever
// ran before in this process.
template <class Cache, class Key>
void lastReleaseAfterVisits(benchmark::State& state) {
    {
        Cache visited(&makePayload<Key>);
        const Key key = makeKey<Key>(0);
        const PayloadHandle held = visited.get(key);
        constexpr int visitors = 8;
        std::atomic<int> arrived{0};
        std::vector<std::thread> threads;
        threads.reserve(visitors);
        for (int each = 0; each < visitors; ++each) {
            threads.emplace_back([&] {
                benchmark::DoNotOptimize(visitOnce(visited, key));
                ++arrived;
                while (arrived.load() < visitors) std::this_thread::yield();
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    lastRelease<Cache, Key>(state);
}

// Every other key live, the others expired.
template <class Cache, class Key>
struct HalfExpired {
    explicit HalfExpired(std::size_t count) : cache(&makePayload<Key>) {
        const std::vector<Key> keys = makeKeys<Key>(0, count);
        for (std::size_t i = 0; i < count; ++i) {
            PayloadHandle handle = cache.get(keys[i]);
            if (i % 2 == 0) held.push_back(handle);
        }
    }
    Cache cache;
    std::vector<PayloadHandle> held;
};

template <class Cache, class Key>
void countHalfExpired(benchmark::State& state) {
    const auto& half = setUpFor<HalfExpired<Cache, Key>>(state);
    for (auto _ : state) benchmark::DoNotOptimize(half.cache.count());
}

template <class Key>
void registerFor(const char* keyName) {
    registerPooledPerCount(
        keyName,
        {
            {"miss-absent-default", &missAbsent<OrderedCache<Key>, Key>},
            {"miss-absent-hashed", &missAbsent<HashedCache<Key>, Key>},
            {"miss-absent-hashed-reclaiming", &missAbsent<ReclaimingHashedCache<Key>, Key>},
            {"miss-absent-thread-safe", &missAbsent<ConcurrentCache<Key>, Key>},
            {"release-default", &lastRelease<OrderedCache<Key>, Key>},
            {"release-hashed", &lastRelease<HashedCache<Key>, Key>},
            {"release-hashed-reclaiming", &lastRelease<ReclaimingHashedCache<Key>, Key>},
            {"release-thread-safe", &lastRelease<ConcurrentCache<Key>, Key>},
            {"release-thread-safe-visits", &lastReleaseAfterVisits<VisitedConcurrentCache<Key>, Key>},
            {"release-striped", &lastRelease<StripedCache<Key>, Key>},
            {"release-striped-visits", &lastReleaseAfterVisits<VisitedStripedCache<Key>, Key>},
        });
    registerPerCount(keyName, {
                                  {"miss-expired-default", &missExpired<OrderedCache<Key>, Key>},
                                  {"miss-expired-hashed", &missExpired<HashedCache<Key>, Key>},
                                  {"count-default", &countHalfExpired<OrderedCache<Key>, Key>},
                                  {"count-hashed", &countHalfExpired<HashedCache<Key>, Key>},
                              });
}

}  // namespace

void registerMisses() {
    registerFor<ImageKey>("ImageKey");
    registerFor<ImageListKey>("ImageListKey");
}

void printMisses(const Results& results) {
    std::printf(
        "\nOff the hit path, ns per operation (medians), among N live keys. miss: get on an absent key\n"
        "(its handle kept); release: dropping the only handle of a live resource; expired: get on a\n"
        "key whose resource died, the entry kept; count: count() with half of the entries expired\n");
    std::printf("%-12s %5s | %8s %8s %8s %8s | %8s %8s %8s %8s | %8s %8s | %10s %10s\n", "", "", "miss", "",
                "", "", "release", "", "", "", "expired", "", "count", "");
    std::printf("%-12s %5s | %8s %8s %8s %8s | %8s %8s %8s %8s | %8s %8s | %10s %10s\n", "key", "N",
                "default", "hashed", "+recl", "safe", "default", "hashed", "+recl", "safe", "default",
                "hashed", "default", "hashed");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            const auto time = [&](const char* name) {
                return results.time(std::string(name) + "/" + key + "/" + std::to_string(count));
            };
            std::printf(
                "%-12s %5ld | %8.1f %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f %8.1f | %8.1f %8.1f | %10.1f "
                "%10.1f\n",
                key, count, time("miss-absent-default"), time("miss-absent-hashed"),
                time("miss-absent-hashed-reclaiming"), time("miss-absent-thread-safe"),
                time("release-default"), time("release-hashed"), time("release-hashed-reclaiming"),
                time("release-thread-safe"), time("miss-expired-default"), time("miss-expired-hashed"),
                time("count-default"), time("count-hashed"));
        }
    }

    std::printf(
        "\nLast releases on the thread-safe caches with visits allowed, ns per release (medians), 8\n"
        "threads of the process having visited: what the look at their records adds; x: with / without\n");
    std::printf("%-12s %5s | %8s %8s %8s | %8s %8s %8s\n", "key", "N", "safe", "+visits", "x", "striped",
                "+visits", "x");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            const auto time = [&](const char* name) {
                return results.time(std::string(name) + "/" + key + "/" + std::to_string(count));
            };
            const double safe = time("release-thread-safe");
            const double safeVisits = time("release-thread-safe-visits");
            const double striped = time("release-striped");
            const double stripedVisits = time("release-striped-visits");
            std::printf("%-12s %5ld | %8.1f %8.1f %8.3f | %8.1f %8.1f %8.3f\n", key, count, safe, safeVisits,
                        ratio(safeVisits, safe), striped, stripedVisits, ratio(stripedVisits, striped));
        }
    }
}
