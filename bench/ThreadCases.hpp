// What the cases of several threads on one shared cache share, those of the threads table
// and those of the churn table: the designs compared, each thread's stream of queries, the
// registration for each number of threads the machine has, and the throughput read back.
#ifndef BENCH_THREADCASES_HPP
#define BENCH_THREADCASES_HPP

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/flyweight/simple_locking.hpp>
#include <boost/weak_ptr.hpp>

#include <registry/CacheOptions.hpp>

#include "bench/BenchSupport.hpp"
#include "bench/ChartData.hpp"

const int threadCounts[] = {1, 2, 4, 8};
constexpr std::size_t maxThreads = 8;

// The designs compared, each a get and the address of what a handle holds: ours, Boost.Flyweight
// with simple_locking, and what a user writes by hand. Ours calls `factory`, by default
// makePayload, whose payload and count are two allocations; it may return the payload by value.
template <class Cache, auto factory = &makePayload<typename Cache::key_type>>
class Ours {
public:
    using Handle = typename Cache::Handle;
    Handle get(const typename Cache::key_type& key) { return cache.get(key); }
    static const void* address(const Handle& handle) { return handle.get(); }

private:
    Cache cache{factory};
};

// A visit in place of a get: what it yields is the address of the resource it saw, and the
// run's keys are kept alive by handles from get().
template <class Cache>
class Visited {
public:
    using Handle = const void*;
    PayloadHandle hold(const typename Cache::key_type& key) { return cache.get(key); }
    Handle get(const typename Cache::key_type& key) { return visitOnce(cache, key); }
    static const void* address(Handle handle) { return handle; }

private:
    Cache cache{&makePayload<typename Cache::key_type>};
};

// What keeps a key alive for the length of a run: the handle of a get, or for a design that
// visits, its cache's get.
template <class Shared, class = void>
struct HoldsApart : std::false_type {};
template <class Shared>
struct HoldsApart<Shared, std::void_t<decltype(&Shared::hold)>> : std::true_type {};

template <class Shared, class Key>
auto holdIn(Shared& shared, const Key& key) {
    if constexpr (HoldsApart<Shared>::value) {
        return shared.hold(key);
    } else {
        return shared.get(key);
    }
}

template <class Key, class Locking>
class FlyweightPeer {
public:
    using Handle = Flyweight<Key, Locking>;
    Handle get(const Key& key) { return Handle(key); }
    static const void* address(const Handle& handle) { return &handle.get(); }
};
// The one that threads can share.
template <class Key>
using LockedFlyweight = FlyweightPeer<Key, boost::flyweights::simple_locking>;

// The lookup and the lock of the weak reference under the mutex, and the factory on a miss.
template <class Key>
class LockedMap {
public:
    using Handle = PayloadHandle;
    Handle get(const Key& key) {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = entries.find(key);
        if (found != entries.end()) {
            if (Handle resource = found->second.lock()) return resource;
        }
        Handle created = makePayload(key);
        entries.insert_or_assign(key, created);
        return created;
    }
    static const void* address(const Handle& handle) { return handle.get(); }

private:
    std::mutex mutex;
    std::map<Key, boost::weak_ptr<Payload>> entries;
};

// A thread-safe cache with retention or statistics besides its index.
template <class IndexChosen, class RetentionChosen, class StatisticsChosen = registry::NoStatistics>
struct ThreadedOptions : BenchOptions<IndexChosen> {
    using Retention = RetentionChosen;
    using Statistics = StatisticsChosen;
};
template <class Key, class Index, class Retention, class Statistics = registry::NoStatistics>
using ThreadedCache = registry::RessourceCache<Key, Payload, ThreadedOptions<Index, Retention, Statistics>>;

// `length` copies of keys, each the one at the index that `draw` returns.
template <class Key, class Draw>
std::vector<Key> copiesDrawn(const std::vector<Key>& keys, std::size_t length, Draw draw) {
    std::vector<Key> stream;
    stream.reserve(length);
    for (std::size_t i = 0; i < length; ++i) stream.push_back(keys[draw()]);
    return stream;
}

// Thread `thread`'s stream of queries, made by `make` on the first call for that thread and
// kept for the whole benchmark: made for each run, the streams of list keys took more time
// than the runs themselves.
template <class Key, std::vector<Key> (*make)(int thread)>
const std::vector<Key>& streamOf(int thread) {
    static std::once_flag made[maxThreads];
    static std::vector<Key> streams[maxThreads];
    const auto index = static_cast<std::size_t>(thread);
    std::call_once(made[index], [thread, index] { streams[index] = make(thread); });
    return streams[index];
}

// Each thread's stream of requests over keys that all threads share, as the churn table and
// the loader of the asynchronous table read them: copies of 2000 keys drawn by a Zipf law
// (s = 0.99, each thread its own seed, the same in every run). Long enough that each query's
// key is memory of its own, not one of a few warm copies, and short enough that the streams
// of list keys for 8 threads are made in a debug build's minimal run without holding it up.
constexpr std::size_t zipfSharedKeys = 2000;
constexpr std::size_t zipfStreamLength = 16384;

template <class Key>
std::vector<Key> zipfStream(int thread) {
    const std::vector<Key> keys = makeKeys<Key>(0, zipfSharedKeys);
    ZipfLaw law(zipfSharedKeys, 0.99, static_cast<std::mt19937::result_type>(thread) + 1);
    return copiesDrawn(keys, zipfStreamLength, [&] { return law.next(); });
}

// Made once for the whole benchmark, whichever table asks first.
template <class Key>
const std::vector<Key>& zipfStreamOf(int thread) {
    return streamOf<Key, &zipfStream<Key>>(thread);
}

// Registers `function` as `name`, timed in real time, with each of `counts` threads that
// the machine has a hardware thread for: more would measure the scheduler.
template <class Counts>
benchmark::internal::Benchmark* registerThreaded(const std::string& name, void (*function)(benchmark::State&),
                                                 const Counts& counts) {
    const auto cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    auto* benchmark = registerCase(name, function);
    benchmark->UseRealTime();
    for (const int threads : counts) {
        if (threads <= cores) benchmark->Threads(threads);
    }
    return benchmark;
}

// Millions of gets per second from `threads` threads together in case `name` (as it was
// registered), 0 if it did not run.
inline double throughputAt(const Results& results, const std::string& name, int threads) {
    const double nanoseconds = results.time(name + "/real_time/threads:" + std::to_string(threads));
    return nanoseconds > 0 ? 1e3 / nanoseconds : 0.0;
}

// What `measured`, one figure for each of threadCounts, would reach if it scaled perfectly:
// T times its figure at T = 1, only as far as the machine had threads for.
inline ChartData::Series idealOf(const ChartData::Series& measured, const std::string& name) {
    ChartData::Series ideal{name, {}};
    for (std::size_t i = 0; i < std::size(threadCounts); ++i) {
        const bool ran = i < measured.figures.size() && measured.figures[i] > 0;
        ideal.figures.push_back(ran ? threadCounts[i] * measured.figures.front() : 0.0);
    }
    return ideal;
}

#endif  // BENCH_THREADCASES_HPP
