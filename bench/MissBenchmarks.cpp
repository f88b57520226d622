// What a cache pays off the hit path, on one thread, among N live keys:
//   miss, absent   get on a key the cache has never seen: the factory, the entry, and (for
//                  a reclaiming cache) the tracking handle;
//   miss, expired  get on a key whose resource has died, in a cache that keeps the entry;
//   last release   dropping the only handle of a live resource: its destruction, and (for a
//                  reclaiming cache) the erasure of its entry;
//   count          count() with half of the entries expired, in a cache that keeps them.
// The resource's constructor does no I/O, so that the figures are the cache's.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"

namespace {

// Each absent key can miss only once and each handle be released only once, so these
// cases use up a pool of them and, untimed, fill it again whenever it runs dry.
constexpr std::size_t minimumPool = 4096;

template <class Fill, class Step>
void inPools(benchmark::State& state, std::size_t poolSize, Fill fill, Step step) {
    std::size_t used = poolSize;
    for (auto _ : state) {
        if (used == poolSize) {
            state.PauseTiming();
            fill();
            used = 0;
            state.ResumeTiming();
        }
        step(used++);
    }
}

// A cache of `liveCount` live keys, and a pool of as many absent keys (or 4096 at least),
// visited in the fixed order.
template <class Cache, class Key>
struct Pool {
    explicit Pool(std::size_t liveCount)
        : live(makeKeys<Key>(0, liveCount)),
          absent(makeKeys<Key>(liveCount, std::max(liveCount, minimumPool))),
          order(lookupOrder(absent.size())) {
        pooled.reserve(absent.size());
    }

    // A new cache holding the live keys, with nothing pooled.
    void renew() {
        pooled.clear();
        held.clear();
        cache = std::make_unique<Cache>(&makePayload<Key>);
        for (const Key& key : live) held.push_back(cache->get(key));
    }

    const Key& absentKey(std::size_t i) const { return absent[order[i]]; }

    const std::vector<Key> live;
    const std::vector<Key> absent;
    const std::vector<std::size_t> order;
    std::unique_ptr<Cache> cache;
    std::vector<PayloadHandle> held;
    // Handles got from the pool, kept so that a miss does not also pay the release.
    std::vector<PayloadHandle> pooled;
};

template <class Cache, class Key>
void missAbsent(benchmark::State& state) {
    Pool<Cache, Key> pool(static_cast<std::size_t>(state.range(0)));
    inPools(
        state, pool.absent.size(), [&] { pool.renew(); },
        [&](std::size_t i) {
            pool.pooled.push_back(pool.cache->get(pool.absentKey(i)));
            benchmark::DoNotOptimize(pool.pooled.back().get());
        });
}

template <class Cache, class Key>
void lastRelease(benchmark::State& state) {
    Pool<Cache, Key> pool(static_cast<std::size_t>(state.range(0)));
    pool.renew();
    inPools(
        state, pool.absent.size(),
        [&] {
            pool.pooled.clear();
            for (std::size_t i = 0; i < pool.absent.size(); ++i)
                pool.pooled.push_back(pool.cache->get(pool.absentKey(i)));
        },
        [&](std::size_t i) {
            pool.pooled[i].reset();
            benchmark::ClobberMemory();
        });
}

template <class Cache, class Key>
void missExpired(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    Cache cache(&makePayload<Key>);
    for (const Key& key : keys) cache.get(key).reset();
    getInTurn(state, cache, keys);
}

template <class Cache, class Key>
void countHalfExpired(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    Cache cache(&makePayload<Key>);
    std::vector<PayloadHandle> held;
    for (std::size_t i = 0; i < count; ++i) {
        PayloadHandle handle = cache.get(keys[i]);
        if (i % 2 == 0) held.push_back(handle);
    }
    for (auto _ : state) benchmark::DoNotOptimize(cache.count());
}

template <class Key>
void registerFor(const char* keyName) {
    registerPerCount(keyName,
                     {
                         {"miss-absent-default", &missAbsent<OrderedCache<Key>, Key>},
                         {"miss-absent-hashed", &missAbsent<HashedCache<Key>, Key>},
                         {"miss-absent-hashed-reclaiming", &missAbsent<ReclaimingHashedCache<Key>, Key>},
                         {"miss-absent-thread-safe", &missAbsent<ConcurrentCache<Key>, Key>},
                         {"release-default", &lastRelease<OrderedCache<Key>, Key>},
                         {"release-hashed", &lastRelease<HashedCache<Key>, Key>},
                         {"release-hashed-reclaiming", &lastRelease<ReclaimingHashedCache<Key>, Key>},
                         {"release-thread-safe", &lastRelease<ConcurrentCache<Key>, Key>},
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
}
