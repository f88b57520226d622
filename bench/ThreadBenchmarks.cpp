// Hits from T threads at once on one shared cache, all keys live before the timing starts:
//   distinct  each thread looks up its own 256 keys, in the fixed order;
//   stream    each thread reads a stream of 200 000 copies of its own 256 keys, in random
//             order, made before the timing starts: as a program's requests come from its
//             data, so that each query's key is memory of its own, not one of 256 warm keys;
//   hot       every thread looks up one and the same key.
// The thread-safe caches, lock-free (liburcu) and striped, their gets and their visits (the
// resource used in place, no handle taken), against Boost.Flyweight (hashed
// factory, refcounted, simple_locking) and against what a user writes by hand: one std::mutex
// around a std::map of weak references. Throughput counts the gets of all threads together.
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <registry/CountStatistics.hpp>
#include <registry/RetainReleased.hpp>

#include "bench/BenchSupport.hpp"
#include "bench/ThreadCases.hpp"

namespace {

constexpr std::size_t keysPerThread = 256;
constexpr std::size_t streamLength = 200000;

enum class Pattern { distinct, stream, hot };

// The keys that thread `thread` looks up.
template <class Key>
std::vector<Key> keysOf(int thread, bool hot) {
    return hot ? makeKeys<Key>(0, 1)
               : makeKeys<Key>(static_cast<std::size_t>(thread) * keysPerThread, keysPerThread);
}

// A long stream of copies of thread `thread`'s keys drawn at random (each thread its own
// seed, the same in every run).
template <class Key>
std::vector<Key> uniformStream(int thread) {
    const std::vector<Key> keys = keysOf<Key>(thread, false);
    std::mt19937 random(static_cast<std::mt19937::result_type>(thread) + 1);
    std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
    return copiesDrawn(keys, streamLength, [&] { return pick(random); });
}

// What thread `thread` asks for, in order: its keys in the fixed order, or its stream.
template <class Key>
std::vector<Key> queriesOf(int thread, Pattern pattern) {
    if (pattern == Pattern::stream) return {};
    return keysOf<Key>(thread, pattern == Pattern::hot);
}

// What the threads of one run share: the cache and a handle on every key they look up.
template <class Shared, class Key>
struct Setup {
    Setup(int threads, bool hot) {
        for (int thread = 0; thread < threads; ++thread) {
            for (const Key& key : keysOf<Key>(thread, hot)) held.push_back(holdIn(shared, key));
        }
    }
    Shared shared;
    std::vector<decltype(holdIn(std::declval<Shared&>(), std::declval<const Key&>()))> held;
};

// Thread 0 builds the run's shared state before its first iteration; the other threads
// reach it only from inside the loop, which every thread enters together, and thread 0
// drops it once every thread has left the loop.
template <class Shared, class Key, Pattern pattern>
void hits(benchmark::State& state) {
    static std::unique_ptr<Setup<Shared, Key>> current;
    if (state.thread_index() == 0) {
        current = std::make_unique<Setup<Shared, Key>>(state.threads(), pattern == Pattern::hot);
    }
    const std::vector<Key> queries = queriesOf<Key>(state.thread_index(), pattern);
    if (pattern == Pattern::stream) {
        const std::vector<Key>& stream = streamOf<Key, &uniformStream<Key>>(state.thread_index());
        std::size_t next = 0;
        for (auto _ : state) {
            const typename Shared::Handle handle = current->shared.get(stream[next]);
            benchmark::DoNotOptimize(Shared::address(handle));
            if (++next == stream.size()) next = 0;
        }
    } else {
        Cursor cursor(queries.size());
        for (auto _ : state) {
            const typename Shared::Handle handle = current->shared.get(queries[cursor.next()]);
            benchmark::DoNotOptimize(Shared::address(handle));
        }
    }
    if (state.thread_index() == 0) current.reset();
}

const char* const designs[] = {"safe", "striped", "flyweight", "mutex-map", "safe-visit", "striped-visit"};
const char* const patterns[] = {"distinct", "stream", "hot"};

std::string caseName(const char* pattern, const char* design, const char* keyName) {
    return std::string("threads-") + pattern + "-" + design + "/" + keyName;
}

// Millions of gets per second from `threads` threads together, 0 if the case did not run.
double throughputOf(const Results& results, const char* pattern, const char* design, const char* keyName,
                    int threads) {
    return throughputAt(results, caseName(pattern, design, keyName), threads);
}

template <class Key>
void registerFor(const char* keyName) {
    using Case = void (*)(benchmark::State&);
    const Case cases[3][6] = {
        {&hits<Ours<ConcurrentCache<Key>>, Key, Pattern::distinct>,
         &hits<Ours<StripedCache<Key>>, Key, Pattern::distinct>,
         &hits<LockedFlyweight<Key>, Key, Pattern::distinct>, &hits<LockedMap<Key>, Key, Pattern::distinct>,
         &hits<Visited<VisitedConcurrentCache<Key>>, Key, Pattern::distinct>,
         &hits<Visited<VisitedStripedCache<Key>>, Key, Pattern::distinct>},
        {&hits<Ours<ConcurrentCache<Key>>, Key, Pattern::stream>,
         &hits<Ours<StripedCache<Key>>, Key, Pattern::stream>,
         &hits<LockedFlyweight<Key>, Key, Pattern::stream>, &hits<LockedMap<Key>, Key, Pattern::stream>,
         &hits<Visited<VisitedConcurrentCache<Key>>, Key, Pattern::stream>,
         &hits<Visited<VisitedStripedCache<Key>>, Key, Pattern::stream>},
        {&hits<Ours<ConcurrentCache<Key>>, Key, Pattern::hot>,
         &hits<Ours<StripedCache<Key>>, Key, Pattern::hot>, &hits<LockedFlyweight<Key>, Key, Pattern::hot>,
         &hits<LockedMap<Key>, Key, Pattern::hot>,
         &hits<Visited<VisitedConcurrentCache<Key>>, Key, Pattern::hot>,
         &hits<Visited<VisitedStripedCache<Key>>, Key, Pattern::hot>},
    };
    static_assert(std::size(cases[0]) == std::size(designs), "a case for every design");
    for (std::size_t pattern = 0; pattern < 3; ++pattern) {
        for (std::size_t design = 0; design < std::size(designs); ++design) {
            registerThreaded(caseName(patterns[pattern], designs[design], keyName), cases[pattern][design],
                             threadCounts);
        }
    }
}

// The thread-safe cache with statistics, and with retention (of 64), on distinct keys.
template <class Key, class Retention, class Statistics>
using ExtraCache = ThreadedCache<Key, registry::ConcurrentHashedIndex, Retention, Statistics>;

// One thread, and as many as the threads table goes to.
const int extraThreadCounts[] = {1, 8};

const char* const extraDesigns[] = {"safe-stats", "safe-retain"};

template <class Key>
void registerExtrasFor(const char* keyName) {
    using Case = void (*)(benchmark::State&);
    const Case cases[] = {
        &hits<Ours<ExtraCache<Key, registry::NoRetention, registry::CountStatistics>>, Key,
              Pattern::distinct>,
        &hits<Ours<ExtraCache<Key, registry::RetainReleased<>, registry::NoStatistics>>, Key,
              Pattern::distinct>,
    };
    for (std::size_t design = 0; design < 2; ++design) {
        registerThreaded(caseName("distinct", extraDesigns[design], keyName), cases[design],
                         extraThreadCounts);
    }
}

}  // namespace

void registerThreads() {
    registerFor<ImageKey>("ImageKey");
    registerFor<ImageListKey>("ImageListKey");
    registerExtrasFor<ImageKey>("ImageKey");
    registerExtrasFor<ImageListKey>("ImageListKey");
}

void printThreadsWithExtras(const Results& results) {
    std::printf(
        "\nHits on distinct keys from T threads on the thread-safe cache, millions of gets per second\n"
        "(medians): off, with statistics, with retention of 64; scale: at T / at 1; x off: scale / off's\n");
    std::printf("%-12s %2s %9s %9s %9s | %8s %8s %8s | %8s %8s\n", "key", "T", "off", "stats", "retain",
                "scale", "stats", "retain", "x off", "x off");
    for (const char* key : keyNames) {
        const auto throughput = [&](const char* design, int threads) {
            return throughputOf(results, "distinct", design, key, threads);
        };
        for (const int threads : extraThreadCounts) {
            const double off = throughput("safe", threads);
            if (off == 0) continue;
            const double scaleOff = ratio(off, throughput("safe", 1));
            const double scaleStats = ratio(throughput("safe-stats", threads), throughput("safe-stats", 1));
            const double scaleRetain =
                ratio(throughput("safe-retain", threads), throughput("safe-retain", 1));
            std::printf("%-12s %2d %9.2f %9.2f %9.2f | %8.2f %8.2f %8.2f | %8.2f %8.2f\n", key, threads, off,
                        throughput("safe-stats", threads), throughput("safe-retain", threads), scaleOff,
                        scaleStats, scaleRetain, ratio(scaleStats, scaleOff), ratio(scaleRetain, scaleOff));
        }
    }
}

namespace {

// Throughput against T, a chart for each key and pattern: every design, and the line that
// perfect scaling of the thread-safe cache would draw from its one-thread figure.
bool chartThreads(const Results& results, const ChartData& charts) {
    const char* const names[] = {
        "thread-safe (liburcu)", "thread-safe (striped)",        "Boost.Flyweight (simple_locking)",
        "std::mutex + std::map", "visit, thread-safe (liburcu)", "visit, thread-safe (striped)"};
    static_assert(std::size(names) == std::size(designs), "a legend name for every design");
    const std::vector<double> counts(std::begin(threadCounts), std::end(threadCounts));
    const char* const patternTitles[] = {"distinct keys (256 a thread)", "a stream of each thread's 256 keys",
                                         "one hot key for every thread"};
    static_assert(std::size(patternTitles) == std::size(patterns), "a title for every pattern");
    bool written = true;
    for (const char* key : keyNames) {
        for (std::size_t pattern = 0; pattern < std::size(patterns); ++pattern) {
            std::vector<ChartData::Series> series;
            for (std::size_t design = 0; design < std::size(designs); ++design) {
                ChartData::Series one{names[design], {}};
                for (const int threads : threadCounts) {
                    one.figures.push_back(
                        throughputOf(results, patterns[pattern], designs[design], key, threads));
                }
                series.push_back(one);
            }
            series.push_back(idealOf(series.front(), "ideal: T × liburcu at T = 1"));
            written =
                charts.write(
                    std::string("threads-") + key + "-" + patterns[pattern],
                    std::string("Hits from T threads on one cache, ") + key + ", " + patternTitles[pattern],
                    "millions of gets per second, all threads together, median", "T", counts, series) &&
                written;
        }
    }
    return written;
}

}  // namespace

bool printThreads(const Results& results, const ChartData& charts) {
    std::printf(
        "\nHits from T threads on one shared cache, millions of gets per second, all threads together\n"
        "(medians). safe: the thread-safe cache (liburcu); striped: the thread-safe one on striped\n"
        "mutexes; flyweight: Boost.Flyweight with simple_locking; mutex-map: a std::mutex around a\n"
        "std::map of weak references; visit, s-visit: visits (no handle) on the thread-safe ones.\n"
        "scale, strp, fly, map, vscale: throughput at T / throughput at 1.\n"
        "keys: distinct, each thread its own 256 in a fixed order; stream, 200 000 copies of them in\n"
        "random order; hot, one key for every thread\n"
        "Hardware threads: %u\n",
        std::thread::hardware_concurrency());
    std::printf("%-12s %-8s %2s %9s %9s %9s %9s %9s %9s %8s %8s %8s %8s %8s %8s %8s %9s %9s\n", "key", "keys",
                "T", "safe", "striped", "flyweight", "mutex-map", "visit", "s-visit", "scale", "strp", "fly",
                "map", "vscale", "scale/T", "vscl/T", "safe/fly", "safe/map");
    for (const char* key : keyNames) {
        for (const char* pattern : patterns) {
            const auto throughput = [&](const char* design, int threads) {
                return throughputOf(results, pattern, design, key, threads);
            };
            for (const int threads : threadCounts) {
                const double ours = throughput("safe", threads);
                if (ours == 0) continue;
                const double striped = throughput("striped", threads);
                const double flyweight = throughput("flyweight", threads);
                const double locked = throughput("mutex-map", threads);
                const double visited = throughput("safe-visit", threads);
                const double scale = ratio(ours, throughput("safe", 1));
                const double visitScale = ratio(visited, throughput("safe-visit", 1));
                std::printf(
                    "%-12s %-8s %2d %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f "
                    "%8.2f "
                    "%9.2f %9.2f\n",
                    key, pattern, threads, ours, striped, flyweight, locked, visited,
                    throughput("striped-visit", threads), scale, ratio(striped, throughput("striped", 1)),
                    ratio(flyweight, throughput("flyweight", 1)), ratio(locked, throughput("mutex-map", 1)),
                    visitScale, scale / threads, visitScale / threads, ratio(ours, flyweight),
                    ratio(ours, locked));
            }
        }
    }
    return chartThreads(results, charts);
}
