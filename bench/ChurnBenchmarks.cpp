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
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

// The name a design's cases are registered under, for every window.
std::string familyName(const char* design, const char* keyName) {
    return std::string("churn-") + design + "/" + keyName;
}

std::string caseName(const char* design, const char* keyName, long window) {
    return familyName(design, keyName) + "/" + std::to_string(window);
}

template <class Key>
void registerFor(const char* keyName) {
    using Safe = RetentionVariants<Key, registry::ConcurrentHashedIndex>;
    using Striped = RetentionVariants<Key, registry::StripedHashedIndex>;
    using Case = void (*)(benchmark::State&);
    const Case cases[] = {
        &churn<typename Safe::Plain, Key>,     &churn<typename Safe::Recent, Key>,
        &churn<typename Safe::Admitted, Key>,  &churn<typename Striped::Plain, Key>,
        &churn<typename Striped::Recent, Key>, &churn<typename Striped::Admitted, Key>,
        &churn<LockedFlyweight<Key>, Key>,     &churn<LockedMap<Key>, Key>,
    };
    static_assert(std::size(cases) == std::size(designs), "a case for every design");
    for (std::size_t design = 0; design < std::size(designs); ++design) {
        auto* benchmark =
            registerThreaded(familyName(designs[design].name, keyName), cases[design], threadCounts);
        for (const long window : windows) benchmark->Arg(window);
    }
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
        return throughputAt(results, caseName(design, key, window), count);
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
                    one.figures.push_back(throughputAt(results, caseName(design.name, key, window), threads));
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
}

bool printChurn(const Results& results, const ChartData& charts) {
    printThroughput(results);
    printScaling(results);
    printTargets(results);
    return chartChurn(results, charts);
}
