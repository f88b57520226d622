// What every part of the cache benchmark shares: the keys and the order in which they are
// looked up, a resource whose construction does no I/O, the caches and peers compared, the
// heap counter behind the memory tables, and the medians that the summary tables read.
#ifndef BENCH_BENCHSUPPORT_HPP
#define BENCH_BENCHSUPPORT_HPP

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/flyweight/flyweight.hpp>
#include <boost/flyweight/hashed_factory.hpp>
#include <boost/flyweight/key_value.hpp>
#include <boost/flyweight/refcounted.hpp>
#include <boost/flyweight/static_holder.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/AllowVisits.hpp>
#include <registry/CacheOptions.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/KeyHash.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>

#include "bench/ChartData.hpp"
#include "resources/ImageKey.hpp"
#include "resources/ImageListKey.hpp"

// Heap in use, as requested from the global operator new (bytes without malloc's own
// header, and blocks), counted from every thread.
struct HeapUse {
    std::size_t bytes;
    std::size_t blocks;
};
HeapUse heapInUse();
// Counts the blocks allocated from now on, and their release; those allocated before are
// not counted, so that the timed cases share no counter. The memory tables call it first.
void countHeapFromNowOn();

// A resource whose construction does no I/O, so that a miss measures the cache.
struct Payload {
    explicit Payload(const ImageKey& key) : value(key.get<1>()) {}
    explicit Payload(const ImageListKey& key) : value(static_cast<int>(key.get<1>().size())) {}
    int value;
};

using PayloadHandle = boost::shared_ptr<Payload>;

// A payload in a handle of either family.
template <class Handle, class Key>
Handle makePayloadAs(const Key& key) {
    return Handle(new Payload(key));
}

template <class Key>
PayloadHandle makePayload(const Key& key) {
    return makePayloadAs<PayloadHandle>(key);
}

// A payload and its count in one block, as make_shared makes them: a factory of one
// allocation, where makePayloadAs's are two.
template <class Handle, class Key>
Handle makePayloadInOneBlock(const Key& key) {
    if constexpr (std::is_same_v<Handle, std::shared_ptr<Payload>>) {
        return std::make_shared<Payload>(key);
    } else {
        return boost::make_shared<Payload>(key);
    }
}

// Key i: family i mod 4 ("car", "tree", "spaceship", "house"); for a list key, five
// consecutive indices from i / 4.
template <class Key>
Key makeKey(std::size_t i);
template <>
ImageKey makeKey<ImageKey>(std::size_t i);
template <>
ImageListKey makeKey<ImageListKey>(std::size_t i);

template <class Key>
std::vector<Key> makeKeys(std::size_t first, std::size_t count) {
    std::vector<Key> keys;
    keys.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) keys.push_back(makeKey<Key>(i));
    return keys;
}

// 0 to count - 1 in the same pseudo-random order in every run and every case.
std::vector<std::size_t> lookupOrder(std::size_t count);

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

// Ranks 0 to count - 1 drawn at random by a Zipf law, rank r weighing 1 / (r + 1)^exponent: a
// program's requests, a few keys asked for again and again and a long tail asked for rarely.
// The same draws for the same seed in every run.
class ZipfLaw {
public:
    ZipfLaw(std::size_t count, double exponent, std::mt19937::result_type seed);
    std::size_t next();

private:
    std::vector<double> cumulative;
    std::mt19937 random;
    std::uniform_real_distribution<double> uniform;
};

// The caches compared: the default, and each option.
template <class IndexChosen, class LifetimeChosen = registry::IndexDefaultLifetime,
          class HandlesChosen = registry::BoostHandles>
struct BenchOptions : registry::CacheOptions {
    using Index = IndexChosen;
    using Lifetime = LifetimeChosen;
    using Handles = HandlesChosen;
};
template <class Key>
using OrderedCache = registry::RessourceCache<Key, Payload>;
template <class Key>
using HashedCache = registry::RessourceCache<Key, Payload, BenchOptions<registry::HashedIndex>>;
template <class Key>
using ReclaimingHashedCache =
    registry::RessourceCache<Key, Payload, BenchOptions<registry::HashedIndex, registry::ReclaimExpired>>;
template <class Key>
using ReclaimingOrderedCache =
    registry::RessourceCache<Key, Payload, BenchOptions<registry::OrderedIndex, registry::ReclaimExpired>>;
template <class Key>
using ConcurrentCache = registry::RessourceCache<Key, Payload, BenchOptions<registry::ConcurrentHashedIndex>>;
template <class Key>
using StripedCache = registry::RessourceCache<Key, Payload, BenchOptions<registry::StripedHashedIndex>>;
// The thread-safe caches with visits allowed.
template <class IndexChosen>
struct VisitedOptions : BenchOptions<IndexChosen> {
    using Visits = registry::AllowVisits;
};
template <class Key>
using VisitedConcurrentCache =
    registry::RessourceCache<Key, Payload, VisitedOptions<registry::ConcurrentHashedIndex>>;
template <class Key>
using VisitedStripedCache =
    registry::RessourceCache<Key, Payload, VisitedOptions<registry::StripedHashedIndex>>;
// With standard handles: std::shared_ptr, std::weak_ptr and a move-only factory.
template <class Key>
using OrderedStdCache = registry::RessourceCache<
    Key, Payload, BenchOptions<registry::OrderedIndex, registry::IndexDefaultLifetime, registry::StdHandles>>;
template <class Key>
using HashedStdCache = registry::RessourceCache<
    Key, Payload, BenchOptions<registry::HashedIndex, registry::IndexDefaultLifetime, registry::StdHandles>>;
template <class Key>
using ReclaimingHashedStdCache = registry::RessourceCache<
    Key, Payload, BenchOptions<registry::HashedIndex, registry::ReclaimExpired, registry::StdHandles>>;

// A handle on each of `keys` from the cache's get: what keeps them live through a hit case.
template <class Cache, class Key>
std::vector<typename Cache::Handle> holdEach(Cache& cache, const std::vector<Key>& keys) {
    std::vector<typename Cache::Handle> held;
    held.reserve(keys.size());
    for (const Key& key : keys) held.push_back(cache.get(key));
    return held;
}

// A case's set-up, kept from one run of the case to the next. Google Benchmark runs a case
// with ten times the iterations each time until a run lasts a tenth of the minimum time,
// so a case of a few nanoseconds was set up eight times a pass, which on 65536 list keys
// took most of the benchmark's time. Only the last case's set-up is kept, so that there is
// never more than one; it is for set-ups that the timed loop leaves as it found them (hits,
// visits, counts, misses on expired keys). Each kind of set-up is a type of its own, made
// from the entry count alone: two cases share one only where they would set up the same.
struct KeptSetUp {
    const void* kind = nullptr;
    std::size_t count = 0;
    std::shared_ptr<void> setUp;
};
KeptSetUp& keptSetUp();
// Lets go of the kept set-up, before the memory tables count the heap.
void dropKeptSetUp();

template <class SetUp>
SetUp& setUpFor(const benchmark::State& state) {
    static const char kind = 0;
    const auto count = static_cast<std::size_t>(state.range(0));
    KeptSetUp& kept = keptSetUp();
    if (kept.kind != &kind || kept.count != count) {
        dropKeptSetUp();
        kept.setUp = std::make_shared<SetUp>(count);
        kept.kind = &kind;
        kept.count = count;
    }
    return *static_cast<SetUp*>(kept.setUp.get());
}

// The timed part of a get case: one get a turn, in the fixed order.
template <class Cache, class Key>
void getInTurn(benchmark::State& state, Cache& cache, const std::vector<Key>& keys) {
    Cursor cursor(keys.size());
    for (auto _ : state) {
        const auto handle = cache.get(keys[cursor.next()]);
        benchmark::DoNotOptimize(handle.get());
    }
}

// A visit in place of a get: the visitor takes the resource's address and reads nothing of
// it, as the get cases take their handle's.
template <class Cache, class Key>
BOOST_FORCEINLINE const void* visitOnce(Cache& cache, const Key& key) {
    const void* seen = nullptr;
    cache.visit(key, [&seen](const Payload& payload) { seen = &payload; });
    return seen;
}

// `count` keys, each live in a cache through the handle that its get gave: what a hit or a
// visit case reads.
template <class Cache, class Key>
struct LiveKeys {
    explicit LiveKeys(std::size_t count)
        : keys(makeKeys<Key>(0, count)),
          cache(&makePayloadAs<typename Cache::Handle, Key>),
          held(holdEach(cache, keys)) {}
    const std::vector<Key> keys;
    Cache cache;
    const std::vector<typename Cache::Handle> held;
};

// The timed part of a visit case: one visit a turn, in the fixed order.
template <class Cache, class Key>
void visitInTurn(benchmark::State& state, Cache& cache, const std::vector<Key>& keys) {
    Cursor cursor(keys.size());
    for (auto _ : state) benchmark::DoNotOptimize(visitOnce(cache, keys[cursor.next()]));
}

// The hash that the hashed indexes use, for Flyweight: its factory hashes its own entries,
// which convert to the key, so the hash must name the key types rather than deduce them.
struct FlyweightHash {
    std::size_t operator()(const ImageKey& key) const { return registry::KeyHash()(key); }
    std::size_t operator()(const ImageListKey& key) const { return registry::KeyHash()(key); }
};

// The peer: Boost.Flyweight's hashed factory with reference counting, hashing as ours do.
template <class Key, class Locking>
using Flyweight = boost::flyweight<boost::flyweights::key_value<Key, Payload>, boost::flyweights::refcounted,
                                   boost::flyweights::hashed_factory<FlyweightHash>, Locking>;

// The numbers of entries that the single-threaded cases look up among.
extern const long entryCounts[3];

// Registers each case as "<name>/<key>" once for each entry count.
struct NamedCase {
    const char* name;
    void (*function)(benchmark::State&);
};
void registerPerCount(const char* keyName, std::initializer_list<NamedCase> cases);
// Registers one case under `name`, to be given its arguments or threads.
benchmark::internal::Benchmark* registerCase(const std::string& name, void (*function)(benchmark::State&));

// Each case's real time per operation in ns, the median of every run of it however many
// passes ran it, and likewise each of its user counters; the cases that failed; and, on
// standard error as each case ends, what ran, how long it took and how far the whole run
// has got, since a full run takes minutes.
class Results : public benchmark::BenchmarkReporter {
public:
    // `passes` passes of `cases` cases each are to come.
    Results(int passes, std::size_t cases);
    void startPass(int pass) { currentPass = pass; }
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;
    // 0 for a case that did not run.
    double time(const std::string& name) const;
    // The median of the counter that case `name` set in state.counters, 0 if it set none.
    double counter(const std::string& name, const std::string& counterName) const;
    // "<case>: <why>" for each pass in which a case ended with SkipWithError.
    const std::vector<std::string>& failures() const { return failed; }
    // The most runs that any case had, 0 if none ran.
    std::size_t runsPerCase() const;

private:
    std::map<std::string, std::vector<double>> nanoseconds;
    // By case name, then counter name.
    std::map<std::string, std::map<std::string, std::vector<double>>> counters;
    std::vector<std::string> failed;
    int passes;
    std::size_t cases;
    int currentPass = 1;
    std::size_t done = 0;
    bool contextShown = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// How many cases Google Benchmark's filter selects, without running any.
std::size_t selectedCases();

// What the cases measure, by the table that shows them, for the progress lines.
const char* partOf(const std::string& caseName);

// a / b, or 0 when either is missing.
double ratio(double a, double b);

const char* const keyNames[] = {"ImageKey", "ImageListKey"};

// Each part of the benchmark registers its cases, then prints its tables from the results,
// and writes the data of those that have a chart. False if a chart's data could not be written.
void registerHits();
bool printHits(const Results& results, const ChartData& charts);
void registerMisses();
void printMisses(const Results& results);
void registerThreads();
bool printThreads(const Results& results, const ChartData& charts);
// Misses and releases from several threads, each keeping its last handles.
void registerChurn();
bool printChurn(const Results& results, const ChartData& charts);
// The thread-safe cache's hits from several threads with statistics and retention on.
void printThreadsWithExtras(const Results& results);
void registerRetention();
// Its hit-ratio table replays `replayedRequests` requests for each policy and size. False if
// a chart's data could not be written.
bool printRetention(const Results& results, const ChartData& charts, std::size_t replayedRequests);
// Asynchronous gets and batches on the thread-safe caches: a hit, a loader of several
// threads whose factories run on a pool, and a batch of misses made by one bulk call.
void registerAsync();
void printAsync(const Results& results);
// The lock-free index's hit with liburcu's read sections inlined, which the visits' one-thread
// table shows beside the others.
void registerInlineReads();
// Prints the heap per entry, and checks that `reclaimedKeys` distinct keys made and
// released leave a reclaiming cache empty and the heap as it was. False if not.
bool printMemory(std::size_t reclaimedKeys);

#endif  // BENCH_BENCHSUPPORT_HPP
