// Retention and statistics: what they save and what they cost.
//   hit ratio    a program's requests (200 000 unless told) replayed on a hashed reclaiming
//                cache, each handle held for the next 8 requests, with retention off and with
//                each policy and size: the
//                share of gets served without the factory, and the factory calls saved. The
//                requests come from a Zipf law over 10 000 keys (s = 0.99), alone, and with a
//                scan of 500 keys never seen again after every 1 000 requests; and from a working
//                set that moves on (300 keys, one further every 50 requests);
//   cost         a hit, a miss on an absent key and a last release among 1024 live ImageKeys,
//                with retention (64 resources) and statistics off and on, side by side;
//   threads      hits on distinct keys from T threads (see the threads table) on the
//                thread-safe cache with retention and with statistics on, against off.
// The hit ratios are counted, not timed: they are the same on every machine.
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <registry/CountStatistics.hpp>
#include <registry/FrequencyAdmitted.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/RetainReleased.hpp>

#include "bench/BenchSupport.hpp"
#include "bench/ChartData.hpp"
#include "bench/PoolCases.hpp"

namespace {

template <class IndexChosen, class RetentionChosen, class StatisticsChosen = registry::CountStatistics>
struct ExtraOptions : registry::CacheOptions {
    using Index = IndexChosen;
    using Lifetime = registry::ReclaimExpired;
    using Retention = RetentionChosen;
    using Statistics = StatisticsChosen;
};
template <class Index, class Retention, class Statistics = registry::CountStatistics>
using ExtraCache = registry::RessourceCache<ImageKey, Payload, ExtraOptions<Index, Retention, Statistics>>;

// The cost table's caches: the hashed reclaiming one and the thread-safe one, each plain,
// counting, retaining, and both.
template <class Index>
struct Variants {
    using Plain = ExtraCache<Index, registry::NoRetention, registry::NoStatistics>;
    using Counting = ExtraCache<Index, registry::NoRetention, registry::CountStatistics>;
    using Retaining = ExtraCache<Index, registry::RetainReleased<>, registry::NoStatistics>;
    using Both = ExtraCache<Index, registry::RetainReleased<>, registry::CountStatistics>;
};

constexpr long costEntries = 1024;
const char* const variantNames[] = {"plain", "stats", "retain", "both"};
const char* const operationNames[] = {"hit", "miss", "release"};
const char* const indexNames[] = {"hashed-reclaiming", "thread-safe"};

template <class Cache>
void hitAmongLive(benchmark::State& state) {
    const std::vector<ImageKey> keys = makeKeys<ImageKey>(0, static_cast<std::size_t>(state.range(0)));
    Cache cache(&makePayload<ImageKey>);
    std::vector<PayloadHandle> held;
    held.reserve(keys.size());
    for (const ImageKey& key : keys) held.push_back(cache.get(key));
    getInTurn(state, cache, keys);
}

std::string costCase(const char* index, const char* operation, const char* variant) {
    return std::string("retention-") + operation + "-" + index + "-" + variant + "/ImageKey/" +
           std::to_string(costEntries);
}

template <class Cache>
void registerCosts(const char* index, const char* variant) {
    using Case = void (*)(benchmark::State&);
    const Case cases[] = {&hitAmongLive<Cache>, &missAbsent<Cache, ImageKey>, &lastRelease<Cache, ImageKey>};
    for (std::size_t operation = 0; operation < 3; ++operation) {
        const std::string name = costCase(index, operationNames[operation], variant);
        auto* const registered =
            registerCase(name.substr(0, name.rfind('/')), cases[operation])->Arg(costEntries);
        if (operation > 0) registered->Iterations(pooledIterations(costEntries));
    }
}

template <class Index>
void registerCostsOf(const char* index) {
    registerCosts<typename Variants<Index>::Plain>(index, "plain");
    registerCosts<typename Variants<Index>::Counting>(index, "stats");
    registerCosts<typename Variants<Index>::Retaining>(index, "retain");
    registerCosts<typename Variants<Index>::Both>(index, "both");
}

enum class Requests { zipf, zipfWithScans, shifting };

// A working set that moves: each request draws one of 300 consecutive keys, and the set moves
// on by one key every 50 requests, as a program's attention moves from one scene to the next.
std::vector<std::size_t> shiftingRequests(std::size_t requests) {
    std::mt19937 random(2026);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same requests in every run
    std::uniform_int_distribution<std::size_t> within(0, 299);
    std::vector<std::size_t> stream;
    stream.reserve(requests);
    for (std::size_t i = 0; i < requests; ++i) stream.push_back(i / 50 + within(random));
    return stream;
}

// The requests of the hit-ratio table, the same in every run.
std::vector<std::size_t> zipfRequests(bool withScans, std::size_t requests) {
    constexpr std::size_t keys = 10000;
    ZipfLaw law(keys, 0.99, 2026);
    std::vector<std::size_t> stream;
    std::size_t nextOneOff = keys;
    while (stream.size() < requests) {
        stream.push_back(law.next());
        if (withScans && stream.size() % 1000 == 0) {
            for (int i = 0; i < 500; ++i) stream.push_back(nextOneOff++);
        }
    }
    return stream;
}

// Replays the requests; returns the share of gets served without the factory, and the calls.
template <class Cache>
std::pair<double, std::uint64_t> replay(const std::vector<std::size_t>& requests, std::size_t retained) {
    Cache cache(&makePayload<ImageKey>, registry::RetentionLimits(retained));
    std::vector<PayloadHandle> window(8);
    std::size_t slot = 0;
    for (const std::size_t request : requests) {
        window[slot] = cache.get(makeKey<ImageKey>(request));
        slot = (slot + 1) % window.size();
    }
    const registry::CacheStatistics counted = cache.statistics();
    const auto gets = static_cast<double>(counted.hits + counted.misses);
    return {1.0 - static_cast<double>(counted.factoryCalls) / gets, counted.factoryCalls};
}

// Prints the hit-ratio table, and writes one chart of it per kind of requests. False if a
// chart's data could not be written.
bool printHitRatios(const ChartData& charts, std::size_t requestCount) {
    using Lru = ExtraCache<registry::HashedIndex, registry::RetainReleased<registry::LeastRecentlyReleased>>;
    using Lfu = ExtraCache<registry::HashedIndex, registry::RetainReleased<registry::FrequencyAdmitted>>;
    std::printf(
        "\nRetention: the share of gets served without the factory, and the factory calls, replaying\n"
        "%zu requests (each handle held for the next 8) on a hashed reclaiming cache. lru: least\n"
        "recently released; admitted: frequency-admitted (TinyLFU). saved: calls saved against no\n"
        "retention. zipf: Zipf law over 10 000 keys, s = 0.99; +scan: and 500 one-off keys after every 1 "
        "000;\n"
        "shifting: uniform over 300 consecutive keys, the window moving on by one every 50 requests\n",
        requestCount);
    std::printf("%-10s %6s | %8s %10s %8s | %8s %10s %8s\n", "requests", "size", "lru", "calls", "saved",
                "admitted", "calls", "saved");
    struct Kind {
        Requests requests;
        const char* name;
        const char* file;
        const char* title;
    };
    const Kind kinds[] = {
        {Requests::zipf, "zipf", "retention-zipf", "Retention, Zipf requests over 10 000 keys (s = 0.99)"},
        {Requests::zipfWithScans, "zipf+scan", "retention-zipfscan",
         "Retention, Zipf requests with a scan of 500 one-off keys every 1 000"},
        {Requests::shifting, "shifting", "retention-shifting",
         "Retention, a working set of 300 keys moving on by one every 50 requests"},
    };
    const std::size_t sizes[] = {16, 64, 256, 1024, 4096};
    bool written = true;
    for (const Kind& kind : kinds) {
        const std::vector<std::size_t> requests =
            kind.requests == Requests::shifting
                ? shiftingRequests(requestCount)
                : zipfRequests(kind.requests == Requests::zipfWithScans, requestCount);
        const auto none = replay<Lru>(requests, 0);
        std::printf("%-10s %6s | %8.3f %10llu %8s | %8s %10s %8s\n", kind.name, "none", none.first,
                    static_cast<unsigned long long>(none.second), "", "", "", "");
        std::vector<double> xs;
        ChartData::Series lru{"least recently released", {}};
        ChartData::Series lfu{"frequency-admitted (TinyLFU)", {}};
        ChartData::Series floor{"floor: no retention", {}};
        for (const std::size_t size : sizes) {
            const auto byRecency = replay<Lru>(requests, size);
            const auto byFrequency = replay<Lfu>(requests, size);
            std::printf("%-10s %6zu | %8.3f %10llu %8llu | %8.3f %10llu %8llu\n", kind.name, size,
                        byRecency.first, static_cast<unsigned long long>(byRecency.second),
                        static_cast<unsigned long long>(none.second - byRecency.second), byFrequency.first,
                        static_cast<unsigned long long>(byFrequency.second),
                        static_cast<unsigned long long>(none.second - byFrequency.second));
            xs.push_back(static_cast<double>(size));
            lru.figures.push_back(byRecency.first);
            lfu.figures.push_back(byFrequency.first);
            floor.figures.push_back(none.first);
        }
        written =
            charts.write(kind.file, kind.title,
                         "share of " + std::to_string(requestCount) + " gets served without the factory",
                         "retained", xs, {lru, lfu, floor}) &&
            written;
    }
    return written;
}

void printCosts(const Results& results) {
    std::printf(
        "\nRetention and statistics, ns per operation (medians) among %ld live ImageKeys: plain, with\n"
        "statistics, with retention of 64, and with both. miss: get on an absent key; release: dropping\n"
        "the only handle, which with retention keeps the resource and pushes the oldest out\n",
        costEntries);
    std::printf("%-18s %-8s %8s %8s %8s %8s %8s %8s %8s\n", "cache", "op", "plain", "stats", "retain", "both",
                "stats/p", "retain/p", "both/p");
    for (const char* index : indexNames) {
        for (const char* operation : operationNames) {
            double times[4];
            for (std::size_t variant = 0; variant < 4; ++variant) {
                times[variant] = results.time(costCase(index, operation, variantNames[variant]));
            }
            if (times[0] == 0) continue;
            std::printf("%-18s %-8s %8.1f %8.1f %8.1f %8.1f %8.2f %8.2f %8.2f\n", index, operation, times[0],
                        times[1], times[2], times[3], ratio(times[1], times[0]), ratio(times[2], times[0]),
                        ratio(times[3], times[0]));
        }
    }
}

}  // namespace

void registerRetention() {
    registerCostsOf<registry::HashedIndex>("hashed-reclaiming");
    registerCostsOf<registry::ConcurrentHashedIndex>("thread-safe");
}

bool printRetention(const Results& results, const ChartData& charts, std::size_t replayedRequests) {
    const bool charted = printHitRatios(charts, replayedRequests);
    printCosts(results);
    printThreadsWithExtras(results);
    return charted;
}
