// Misses and releases from T threads at once on one shared cache, as a program's threads
// make them: each thread reads a stream of copies of 2000 keys that all threads share, drawn
// by a Zipf law (s = 0.99, each thread its own seed), made before the timing starts, and keeps
// its last W handles in a ring: each get's handle takes the slot of the one got W gets before
// and releases it. With W = 16 most gets miss and most releases are a resource's last; with
// W = 1024 a thread holds more of the keys it asks for, and more gets hit.
// The thread-safe caches, lock-free (liburcu) and striped, each plain and with retention
// (least recently released, and frequency-admitted), against Boost.Flyweight (simple_locking)
// and a std::mutex around a std::map of weak references, as in the threads table. Throughput
// counts the gets of all threads together.
// Then the same churn from one thread alone, ImageKey only, where no design need pay for
// threads it does not have: the hashed cache that reclaims, on either handle family, and the
// thread-safe ones, against Boost.Flyweight with no_locking and with simple_locking, and
// against a map of weak references that a user writes for one thread; the factory makes the
// resource and its count in one block, as a program that knows make_shared writes it, or
// returns the resource by value, for the cache to make in its entry's block.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/flyweight/no_locking.hpp>

#include <registry/FrequencyAdmitted.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/RetainReleased.hpp>

#include "bench/BenchSupport.hpp"
#include "bench/ChartData.hpp"
#include "bench/ThreadCases.hpp"

namespace {

constexpr long windows[] = {16, 1024};
static_assert(zipfStreamLength > static_cast<std::size_t>(windows[1]),
              "a stream longer than the ring it fills");

// What the threads of one run share: the store, and each thread's ring of its last W handles,
// filled with the first W gets of its stream before the timing starts, so that every timed
// get releases the handle got W gets before it. Destroyed in reverse: the rings' handles are
// released first, then the store ends.
template <class Shared, class Key>
struct Churn {
    Churn(int threads, std::size_t window) : rings(static_cast<std::size_t>(threads)) {
        for (std::size_t thread = 0; thread < rings.size(); ++thread) {
            const std::vector<Key>& stream = zipfStreamOf<Key>(static_cast<int>(thread));
            for (std::size_t i = 0; i < window; ++i) rings[thread].push_back(shared.get(stream[i]));
        }
    }
    Shared shared;
    std::vector<std::vector<typename Shared::Handle>> rings;
};

// Thread 0 builds the run's shared state before its first iteration, as the hit cases do; the
// other threads reach it only from inside the loop, and thread 0 releases the rings' handles
// and ends the store once every thread has left the loop, untimed.
template <class Shared, class Key>
void churn(benchmark::State& state) {
    static std::unique_ptr<Churn<Shared, Key>> current;
    const int thread = state.thread_index();
    // Each thread makes its own stream, in parallel, on the first run that wants it.
    const std::vector<Key>& stream = zipfStreamOf<Key>(thread);
    const auto window = static_cast<std::size_t>(state.range(0));
    if (thread == 0) current = std::make_unique<Churn<Shared, Key>>(state.threads(), window);
    std::size_t next = window;
    std::size_t slot = 0;
    for (auto _ : state) {
        typename Shared::Handle& held = current->rings[static_cast<std::size_t>(thread)][slot];
        held = current->shared.get(stream[next]);
        benchmark::DoNotOptimize(Shared::address(held));
        if (++slot == window) slot = 0;
        if (++next == stream.size()) next = 0;
    }
    if (thread == 0) current.reset();
}

// Each thread-safe index plain, and with each retention policy, of RetentionLimits()'s 64
// resources: what a user who turns retention on gets.
template <class Key, class Index>
struct RetentionVariants {
    using Plain = Ours<ThreadedCache<Key, Index, registry::NoRetention>>;
    using Recent = Ours<ThreadedCache<Key, Index, registry::RetainReleased<registry::LeastRecentlyReleased>>>;
    using Admitted = Ours<ThreadedCache<Key, Index, registry::RetainReleased<registry::FrequencyAdmitted>>>;
};

struct Design {
    const char* name;
    const char* legend;
};
const Design designs[] = {
    {"safe", "thread-safe (liburcu)"},
    {"safe-lru", "liburcu, least recently released"},
    {"safe-admitted", "liburcu, frequency-admitted"},
    {"striped", "thread-safe (striped)"},
    {"striped-lru", "striped, least recently released"},
    {"striped-admitted", "striped, frequency-admitted"},
    {"flyweight", "Boost.Flyweight (simple_locking)"},
    {"mutex-map", "std::mutex + std::map"},
};
// The thread-safe designs, whose scale the tables show.
const char* const threadSafe[] = {"safe",    "safe-lru",    "safe-admitted",
                                  "striped", "striped-lru", "striped-admitted"};

// Each table's cases are named "<table><design>/<key>/<W>".
constexpr const char* severalThreads = "churn-";
constexpr const char* oneThread = "churn1-";

std::string caseName(const char* table, const char* design, const char* keyName, long window) {
    return std::string(table) + design + "/" + keyName + "/" + std::to_string(window);
}

using Case = void (*)(benchmark::State&);

// Registers each design's case for every window, with each of `counts` threads.
template <std::size_t count, class Counts>
void registerDesigns(const char* table, const Design (&named)[count], const Case (&cases)[count],
                     const char* keyName, const Counts& counts) {
    for (std::size_t design = 0; design < count; ++design) {
        const std::string family = std::string(table) + named[design].name + "/" + keyName;
        auto* benchmark = registerThreaded(family, cases[design], counts);
        for (const long window : windows) benchmark->Arg(window);
    }
}

template <class Key>
void registerFor(const char* keyName) {
    using Safe = RetentionVariants<Key, registry::ConcurrentHashedIndex>;
    using Striped = RetentionVariants<Key, registry::StripedHashedIndex>;
    const Case cases[] = {
        &churn<typename Safe::Plain, Key>,     &churn<typename Safe::Recent, Key>,
        &churn<typename Safe::Admitted, Key>,  &churn<typename Striped::Plain, Key>,
        &churn<typename Striped::Recent, Key>, &churn<typename Striped::Admitted, Key>,
        &churn<LockedFlyweight<Key>, Key>,     &churn<LockedMap<Key>, Key>,
    };
    static_assert(std::size(cases) == std::size(designs), "a case for every design");
    registerDesigns(severalThreads, designs, cases, keyName, threadCounts);
}

// What a user writes for one thread: a hash table of weak references whose entry the last
// release erases, so that it never holds a dead key and needs no mutex. Its handle wraps the
// factory's, which its deleter lets go once the entry is erased. A get cannot find an expired
// entry: on one thread, nothing runs between a resource's death and its deleter.
template <class Key>
class WeakMap {
public:
    using Handle = std::shared_ptr<Payload>;
    Handle get(const Key& key) {
        const auto found = entries.find(key);
        if (found != entries.end()) return found->second.lock();
        auto made = makePayloadInOneBlock<Handle>(key);
        Payload* const resource = made.get();
        Handle handle(resource, Forget{this, key, std::move(made)});
        entries.emplace(key, handle);
        return handle;
    }
    static const void* address(const Handle& handle) { return handle.get(); }

private:
    // The key is copied: the entry's own would be gone under the erasure that reads it. The
    // factory's handle is let go at once, not with the deleter, which lives as long as the
    // control block that weak references may keep.
    struct Forget {
        WeakMap* map;
        Key key;
        Handle made;
        void operator()(Payload* /*resource*/) {
            map->entries.erase(key);
            made.reset();
        }
    };
    std::unordered_map<Key, std::weak_ptr<Payload>, registry::KeyHash> entries;
};

// Ours, its factory of one block.
template <class Cache>
using OursInOneBlock = Ours<Cache, &makePayloadInOneBlock<typename Cache::Handle, typename Cache::key_type>>;

// Ours, its factory returning the payload by value, which a reclaiming cache makes in its
// entry's block: a miss allocates that block alone.
template <class Key>
Payload payloadByValue(const Key& key) {
    return Payload(key);
}
template <class Cache>
using OursByValue = Ours<Cache, &payloadByValue<typename Cache::key_type>>;

// The churn of one thread. The hit table keeps its last set-up past its case, and the peer's
// holds Flyweights of the same type and keys as the no_locking row's, which would then hit
// where it should miss: it is let go first.
template <class Shared, class Key>
void churnAlone(benchmark::State& state) {
    dropKeptSetUp();
    churn<Shared, Key>(state);
}

const Design aloneDesigns[] = {
    {"flyweight", "Boost.Flyweight, no_locking"},
    {"flyweight-locked", "Boost.Flyweight, simple_locking"},
    {"weak-map", "unordered_map of weak_ptr, by hand"},
    {"hashed-std", "HashedIndex + ReclaimExpired, StdHandles"},
    {"hashed-std-value", "the same, the factory by value"},
    {"hashed", "HashedIndex + ReclaimExpired, BoostHandles"},
    {"hashed-value", "the same, the factory by value"},
    {"ordered", "OrderedIndex + ReclaimExpired (Boost)"},
    {"default", "default: OrderedIndex + KeepExpired"},
    {"striped", "StripedHashedIndex"},
    {"striped-value", "the same, the factory by value"},
    {"safe", "ConcurrentHashedIndex (liburcu)"},
    {"safe-value", "the same, the factory by value"},
    {"striped-lru", "StripedHashedIndex + RetainReleased<>"},
    {"safe-lru", "ConcurrentHashedIndex + RetainReleased<>"},
};
// The row that the others are set against.
const char* const aloneBase = "flyweight";
const int aloneThreads[] = {1};

template <class Key>
void registerAloneFor(const char* keyName) {
    using Recent = registry::RetainReleased<registry::LeastRecentlyReleased>;
    const Case cases[] = {
        &churnAlone<FlyweightPeer<Key, boost::flyweights::no_locking>, Key>,
        &churnAlone<LockedFlyweight<Key>, Key>,
        &churnAlone<WeakMap<Key>, Key>,
        &churnAlone<OursInOneBlock<ReclaimingHashedStdCache<Key>>, Key>,
        &churnAlone<OursByValue<ReclaimingHashedStdCache<Key>>, Key>,
        &churnAlone<OursInOneBlock<ReclaimingHashedCache<Key>>, Key>,
        &churnAlone<OursByValue<ReclaimingHashedCache<Key>>, Key>,
        &churnAlone<OursInOneBlock<ReclaimingOrderedCache<Key>>, Key>,
        &churnAlone<OursInOneBlock<OrderedCache<Key>>, Key>,
        &churnAlone<OursInOneBlock<ThreadedCache<Key, registry::StripedHashedIndex, registry::NoRetention>>,
                    Key>,
        &churnAlone<OursByValue<ThreadedCache<Key, registry::StripedHashedIndex, registry::NoRetention>>,
                    Key>,
        &churnAlone<
            OursInOneBlock<ThreadedCache<Key, registry::ConcurrentHashedIndex, registry::NoRetention>>, Key>,
        &churnAlone<OursByValue<ThreadedCache<Key, registry::ConcurrentHashedIndex, registry::NoRetention>>,
                    Key>,
        &churnAlone<OursInOneBlock<ThreadedCache<Key, registry::StripedHashedIndex, Recent>>, Key>,
        &churnAlone<OursInOneBlock<ThreadedCache<Key, registry::ConcurrentHashedIndex, Recent>>, Key>,
    };
    static_assert(std::size(cases) == std::size(aloneDesigns), "a case for every design");
    registerDesigns(oneThread, aloneDesigns, cases, keyName, aloneThreads);
}

// One row of the churn tables: the medians of every design for a key, a window and a number
// of threads.
class Row {
public:
    Row(const Results& results, const char* key, long window, int threads)
        : results(results), key(key), window(window), threads(threads) {}

    double throughput(const char* design) const { return throughputWith(design, threads); }
    // Throughput at T / throughput at 1.
    double scale(const char* design) const { return ratio(throughput(design), throughputWith(design, 1)); }
    bool ran() const {
        return std::any_of(std::begin(designs), std::end(designs),
                           [this](const Design& design) { return throughput(design.name) > 0; });
    }
    void printLabel() const { std::printf("%-12s %5ld %2d", key, window, threads); }
    int threadCount() const { return threads; }

private:
    double throughputWith(const char* design, int count) const {
        return throughputAt(results, caseName(severalThreads, design, key, window), count);
    }

    const Results& results;
    const char* key;
    long window;
    int threads;
};

// Calls print(row) for every key, window and number of threads that a case ran at.
template <class Print>
void forEachRow(const Results& results, Print print) {
    for (const char* key : keyNames) {
        for (const long window : windows) {
            for (const int threads : threadCounts) {
                const Row row(results, key, window, threads);
                if (row.ran()) print(row);
            }
        }
    }
}

void printThroughput(const Results& results) {
    std::printf(
        "\nChurn from T threads on one shared cache, millions of gets per second, all threads together\n"
        "(medians). Each thread gets keys from a Zipf stream of its own (s = 0.99) over 2000 keys that\n"
        "all share, and keeps its last W handles, each get releasing the handle got W gets before:\n"
        "with W = 16 most gets miss and most releases are the last; W = 1024 holds more, and hits more.\n"
        "safe: the thread-safe cache (liburcu); striped: the thread-safe one on striped mutexes; +lru:\n"
        "with RetainReleased<> (least recently released), +admit: with RetainReleased<FrequencyAdmitted>,\n"
        "both of RetentionLimits() (64); flyweight: Boost.Flyweight with simple_locking; mutex-map: a\n"
        "std::mutex around a std::map of weak references\n");
    std::printf("%-12s %5s %2s | %8s %8s %8s | %8s %8s %8s | %9s %9s\n", "key", "W", "T", "safe", "+lru",
                "+admit", "striped", "+lru", "+admit", "flyweight", "mutex-map");
    forEachRow(results, [](const Row& row) {
        row.printLabel();
        std::printf(" | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %9.2f %9.2f\n", row.throughput("safe"),
                    row.throughput("safe-lru"), row.throughput("safe-admitted"), row.throughput("striped"),
                    row.throughput("striped-lru"), row.throughput("striped-admitted"),
                    row.throughput("flyweight"), row.throughput("mutex-map"));
    });
}

void printScaling(const Results& results) {
    std::printf(
        "\nChurn: how the thread-safe caches scale. scale: throughput at T / throughput at 1; scale / T:\n"
        "1 for perfect scaling. safe and striped: plain; +lru, +admit: with retention, as above\n");
    std::printf("%-21s | %-53s | %-53s\n", "", "scale", "scale / T");
    std::printf("%-12s %5s %2s |", "key", "W", "T");
    for (int block = 0; block < 2; ++block) {
        std::printf("%s %8s %8s %8s %8s %8s %8s", block == 0 ? "" : " |", "safe", "+lru", "+admit", "striped",
                    "+lru", "+admit");
    }
    std::printf("\n");
    forEachRow(results, [](const Row& row) {
        row.printLabel();
        std::printf(" |");
        for (const char* design : threadSafe) std::printf(" %8.2f", row.scale(design));
        std::printf(" |");
        for (const char* design : threadSafe) std::printf(" %8.2f", row.scale(design) / row.threadCount());
        std::printf("\n");
    });
}

constexpr double retentionTarget = 0.9;
constexpr double lockFreeTarget = 1.0;

// a / b, and a mark beside it if it falls short of `target`.
void printRatio(double a, double b, double target) {
    const double value = ratio(a, b);
    std::printf(" %10.2f%c", value, value > 0 && value < target ? '*' : ' ');
}

void printTargets(const Results& results) {
    std::printf(
        "\nChurn: what retention costs, the throughput with it / without it on the same index (target:\n"
        "%.1f at least at every T), and the lock-free cache's / the striped one's, both plain (target:\n"
        "%.1f at least at every T). * falls short of its target\n",
        retentionTarget, lockFreeTarget);
    std::printf("%-21s | %-23s | %-23s | %s\n", "", "safe (lock-free)", "striped", "plain");
    std::printf("%-12s %5s %2s | %11s %11s | %11s %11s | %11s\n", "key", "W", "T", "+lru/safe", "+admit/safe",
                "+lru/strp", "+admit/strp", "safe/strp");
    forEachRow(results, [](const Row& row) {
        row.printLabel();
        std::printf(" |");
        printRatio(row.throughput("safe-lru"), row.throughput("safe"), retentionTarget);
        printRatio(row.throughput("safe-admitted"), row.throughput("safe"), retentionTarget);
        std::printf(" |");
        printRatio(row.throughput("striped-lru"), row.throughput("striped"), retentionTarget);
        printRatio(row.throughput("striped-admitted"), row.throughput("striped"), retentionTarget);
        std::printf(" |");
        printRatio(row.throughput("safe"), row.throughput("striped"), lockFreeTarget);
        std::printf("\n");
    });
}

// The one-thread table: a row for each design that ran, and for each window its throughput
// and its ratio to the base row's.
void printAlone(const Results& results) {
    const char* const key = "ImageKey";
    const auto throughput = [&](const char* design, long window) {
        return throughputAt(results, caseName(oneThread, design, key, window), 1);
    };
    std::printf(
        "\nChurn from one thread alone, millions of gets per second (medians). The thread gets ImageKeys\n"
        "from the Zipf stream of the table above (s = 0.99, 2000 keys) and keeps its last W handles, each\n"
        "get releasing the handle got W gets before; the factory makes the resource and its count in one\n"
        "block (make_shared), a Flyweight's node holds them both. Boost.Flyweight: hashed_factory,\n"
        "refcounted; unordered_map of weak_ptr: written for one thread, no mutex, the resource's deleter\n"
        "erasing its entry; the cache with HashedIndex and ReclaimExpired on either handle family, and\n"
        "each thread-safe index plain and with RetainReleased<> (least recently released, of 64); by\n"
        "value: the factory returns the resource, which a reclaiming cache moves into its entry's block.\n"
        "× fly: the design's throughput / Boost.Flyweight's with no_locking\n");
    std::printf("%-42s", "");
    for (const long window : windows) std::printf(" | W = %-12ld", window);
    std::printf("\n%-42s", "design");
    // "×" is two bytes wide and one column.
    for (std::size_t block = 0; block < std::size(windows); ++block)
        std::printf(" | %8s %8s", "Mgets/s", "× fly");
    std::printf("\n");
    for (const Design& design : aloneDesigns) {
        double figures[std::size(windows)] = {};
        for (std::size_t window = 0; window < std::size(windows); ++window)
            figures[window] = throughput(design.name, windows[window]);
        if (std::none_of(std::begin(figures), std::end(figures), [](double figure) { return figure > 0; }))
            continue;
        std::printf("%-42s", design.legend);
        for (std::size_t window = 0; window < std::size(windows); ++window)
            std::printf(" | %8.2f %7.2f", figures[window],
                        ratio(figures[window], throughput(aloneBase, windows[window])));
        std::printf("\n");
    }
}

// Throughput against T, a chart for each key and window: every design, and the line that
// perfect scaling of the plain lock-free cache would draw from its one-thread figure.
bool chartChurn(const Results& results, const ChartData& charts) {
    const std::vector<double> counts(std::begin(threadCounts), std::end(threadCounts));
    bool written = true;
    for (const char* key : keyNames) {
        for (const long window : windows) {
            std::vector<ChartData::Series> series;
            for (const Design& design : designs) {
                ChartData::Series one{design.legend, {}};
                for (const int threads : threadCounts) {
                    one.figures.push_back(
                        throughputAt(results, caseName(severalThreads, design.name, key, window), threads));
                }
                series.push_back(one);
            }
            series.push_back(idealOf(series.front(), "ideal: T × liburcu at T = 1"));
            const std::string held = std::to_string(window);
            written = charts.write(std::string("threads-") + key + "-churn" + held,
                                   std::string("Churn from T threads on one cache, ") + key +
                                       ", each keeping its last " + held + " handles",
                                   "millions of gets per second, all threads together, median", "T", counts,
                                   series) &&
                      written;
        }
    }
    return written;
}

}  // namespace

void registerChurn() {
    registerFor<ImageKey>("ImageKey");
    registerFor<ImageListKey>("ImageListKey");
    registerAloneFor<ImageKey>("ImageKey");
}

bool printChurn(const Results& results, const ChartData& charts) {
    printThroughput(results);
    printScaling(results);
    printTargets(results);
    printAlone(results);
    return chartChurn(results, charts);
}
