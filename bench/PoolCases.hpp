// The cases that use up a pool of keys or handles, shared by the miss table and the
// retention table: a miss on an absent key, and the last release of a live resource.
#ifndef BENCH_POOLCASES_HPP
#define BENCH_POOLCASES_HPP

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"

// Each absent key can miss only once and each handle be released only once, so these
// cases use up a pool of them and, untimed, fill it again whenever it runs dry.
constexpr std::size_t minimumPool = 4096;

// A pooled case runs a fixed number of iterations, whole pools: timed to a minimum time
// instead, Google Benchmark would first run it with ever more iterations, each run making its
// cache and pool anew, which took most of the benchmark's time. Two pools at least, and 65536
// gets: runs much shorter than that swung by half from pass to pass on a shared machine.
inline benchmark::IterationCount pooledIterations(long liveCount) {
    const auto pool = static_cast<benchmark::IterationCount>(
        std::max<std::size_t>(static_cast<std::size_t>(liveCount), minimumPool));
    return std::max<benchmark::IterationCount>(2 * pool,
                                               16 * static_cast<benchmark::IterationCount>(minimumPool));
}

// Registers each pooled case as "<name>/<key>/<N>" for each entry count.
inline void registerPooledPerCount(const char* keyName, std::initializer_list<NamedCase> cases) {
    for (const NamedCase& named : cases) {
        for (const long count : entryCounts)
            registerCase(std::string(named.name) + "/" + keyName, named.function)
                ->Arg(count)
                ->Iterations(pooledIterations(count));
    }
}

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

#endif  // BENCH_POOLCASES_HPP
