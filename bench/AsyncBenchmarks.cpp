// Asynchronous gets and batches on the thread-safe caches, lock-free (liburcu) and striped:
//   hit     getAsync(key, executor) on a live key, then Pending::get(), against get on the same
//           cache and keys, among N live keys, on one thread: what the asynchronous way adds to
//           a hit, which allocates nothing either way. In C++20 also each other way a program
//           awaits a hit: co_await on the Pending, in a coroutine that never suspends;
//           co_await asyncGet(..., use_awaitable), in a coroutine on an io_context; and
//           asyncGet with a callback, which the io_context runs (run_one);
//   loader  8 threads, each asking for keys from a Zipf stream of its own over 2000 keys that
//           all share (the churn table's streams), and letting each resource go 16 requests
//           later, as a loader that hands its resources on and forgets them, so that misses
//           recur; the factory busy-waits 20 µs. Through getAsync, the factories on a
//           boost::asio::thread_pool of 4 threads, each thread keeping 16 requests outstanding
//           and taking their results in turn, against blocking gets, each factory on the thread
//           that asked; and on a pool of 8, as many threads as the blocking gets make resources
//           on, which tells the asynchronous way's own cost apart from that of 4 threads fewer.
//           Throughput counts the requests of all threads together; the factory calls, waits,
//           hits and misses are the cache's statistics();
//   batch   64 absent keys through one getAll, its bulk factory paying 20 µs a call and 1 µs a
//           key (a database's round trip, then its rows), against 64 gets whose factory pays
//           the same for its one key; the 64 resources released after each batch, so that every
//           key misses again. And both with factories that cost nothing: the cache's own share;
//   frame   a frame loop that asks, from an executor of its own, for a key whose load is in the
//           middle of a slow pool's queue: how long it waits, as it stands and with urgent().
// Every case looks at what it was given and fails, which fails the run, if a resource is
// missing or is not its key's, or if a batch's factory calls are not those that one thread
// must see.
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>  // before Asio's coroutine headers: Boost 1.74's use std::exchange without it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <registry/AsioGet.hpp>
#include <registry/CountStatistics.hpp>
#include <registry/Pending.hpp>
#include <registry/Urgent.hpp>

#include "bench/BenchSupport.hpp"
#include "bench/ThreadCases.hpp"

namespace {

// The thread-safe indexes, by the name their cases and rows go by.
const char* const indexNames[] = {"safe", "striped"};

template <class Key>
bool holdsFor(const PayloadHandle& handle, const Key& key) {
    return handle && handle->value == Payload(key).value;
}

// A factory's cost, spent on the core that runs it, as a decoder's or a parser's would be: with
// a sleep, the 8 blocking gets would wait side by side for free, and gain on the pool's 4.
void busyFor(std::chrono::microseconds cost) {
    const auto end = std::chrono::steady_clock::now() + cost;
    while (std::chrono::steady_clock::now() < end) {}
}

// The loader's and the batch's caches count, for their factory calls; the hit's do not, so
// that its get is the hit table's.
template <class Index>
using CountingCache = ThreadedCache<ImageKey, Index, registry::NoRetention, registry::CountStatistics>;

// ---- hit

constexpr double hitTarget = 1.5;

// False, with the case failed, if a live key's hit came back empty.
bool servedLive(benchmark::State& state, const PayloadHandle& handle) {
    if (!handle) {
        state.SkipWithError("a live key's hit came back empty");
        return false;
    }
    benchmark::DoNotOptimize(handle.get());
    return true;
}

// A hit never reaches the pool, but getAsync is given what a loader gives it, so that the
// call is the one a loader's hit makes.
template <class Cache, class Key, bool async>
void hit(benchmark::State& state) {
    auto& live = setUpFor<LiveKeys<Cache, Key>>(state);
    Cache& cache = live.cache;
    boost::asio::thread_pool pool(1);
    const auto executor = pool.get_executor();
    Cursor cursor(live.keys.size());
    for (auto _ : state) {
        const Key& key = live.keys[cursor.next()];
        const PayloadHandle handle = async ? cache.getAsync(key, executor).get() : cache.get(key);
        if (!servedLive(state, handle)) break;
    }
}

#ifdef REGISTRY_HAS_COROUTINES
// Starts at once and runs to its end in the call, for every get it awaits is a hit.
struct RunsInline {
    struct promise_type {
        RunsInline get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

template <class Cache, class Key, class Executor>
RunsInline awaitHits(benchmark::State& state, Cache& cache, const std::vector<Key>& keys, Executor executor) {
    Cursor cursor(keys.size());
    for (auto _ : state) {
        const PayloadHandle handle = co_await cache.getAsync(keys[cursor.next()], executor);
        if (!servedLive(state, handle)) break;
    }
}

template <class Cache, class Key>
void hitAwaitingPending(benchmark::State& state) {
    auto& live = setUpFor<LiveKeys<Cache, Key>>(state);
    boost::asio::thread_pool pool(1);
    awaitHits(state, live.cache, live.keys, pool.get_executor());
}
#endif

#ifdef BOOST_ASIO_HAS_CO_AWAIT
template <class Cache, class Key, class Executor>
boost::asio::awaitable<void> awaitAsioHits(benchmark::State& state, Cache& cache,
                                           const std::vector<Key>& keys, Executor executor) {
    Cursor cursor(keys.size());
    for (auto _ : state) {
        const PayloadHandle handle =
            co_await registry::asyncGet(cache, keys[cursor.next()], executor, boost::asio::use_awaitable);
        if (!servedLive(state, handle)) break;
    }
}

template <class Cache, class Key>
void hitAwaitingAsio(benchmark::State& state) {
    auto& live = setUpFor<LiveKeys<Cache, Key>>(state);
    boost::asio::io_context context;
    boost::asio::co_spawn(context, awaitAsioHits(state, live.cache, live.keys, context.get_executor()),
                          boost::asio::detached);
    context.run();
}
#endif

// asyncGet posts its handler even for a hit: the io_context runs it before the next get.
template <class Cache, class Key>
void hitWithAsioCallback(benchmark::State& state) {
    auto& live = setUpFor<LiveKeys<Cache, Key>>(state);
    boost::asio::io_context context;
    const auto working = boost::asio::make_work_guard(context);
    Cursor cursor(live.keys.size());
    for (auto _ : state) {
        PayloadHandle handle;
        registry::asyncGet(
            live.cache, live.keys[cursor.next()], context.get_executor(),
            [&handle](const std::exception_ptr& /*error*/, PayloadHandle made) { handle = std::move(made); });
        context.run_one();
        if (!servedLive(state, handle)) break;
    }
}

std::string hitCase(const char* how, const char* index) {
    return std::string("async-hit-") + how + "-" + index;
}

template <class Key>
void registerHitsFor(const char* keyName) {
    registerPerCount(keyName,
                     {
                         {"async-hit-get-safe", &hit<ConcurrentCache<Key>, Key, false>},
                         {"async-hit-pending-safe", &hit<ConcurrentCache<Key>, Key, true>},
                         {"async-hit-get-striped", &hit<StripedCache<Key>, Key, false>},
                         {"async-hit-pending-striped", &hit<StripedCache<Key>, Key, true>},
                         {"async-hit-callback-safe", &hitWithAsioCallback<ConcurrentCache<Key>, Key>},
                         {"async-hit-callback-striped", &hitWithAsioCallback<StripedCache<Key>, Key>},
#ifdef REGISTRY_HAS_COROUTINES
                         {"async-hit-await-safe", &hitAwaitingPending<ConcurrentCache<Key>, Key>},
                         {"async-hit-await-striped", &hitAwaitingPending<StripedCache<Key>, Key>},
#endif
#ifdef BOOST_ASIO_HAS_CO_AWAIT
                         {"async-hit-awaitable-safe", &hitAwaitingAsio<ConcurrentCache<Key>, Key>},
                         {"async-hit-awaitable-striped", &hitAwaitingAsio<StripedCache<Key>, Key>},
#endif
                     });
}

void printHitTable(const Results& results) {
    std::printf(
        "\nAsynchronous hits on one thread, ns per hit of a live key (medians): get, and getAsync(key,\n"
        "executor) then Pending::get(), the executor a boost::asio::thread_pool's, which a hit never\n"
        "reaches; on the same cache and keys. safe: the thread-safe cache (liburcu); striped: the\n"
        "thread-safe one on striped mutexes. async/get: the ratio (target: %.1f at most; * above it)\n",
        hitTarget);
    std::printf("%-18s | %-29s | %s\n", "", "safe", "striped");
    std::printf("%-12s %5s | %8s %8s %10s | %8s %8s %10s\n", "key", "N", "get", "async", "async/get", "get",
                "async", "async/get");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            const auto time = [&](const char* how, const char* index) {
                return results.time(hitCase(how, index) + "/" + key + "/" + std::to_string(count));
            };
            if (time("get", "safe") == 0 && time("get", "striped") == 0) continue;
            std::printf("%-12s %5ld |", key, count);
            for (const char* index : indexNames) {
                const double get = time("get", index);
                const double async = time("pending", index);
                const double asyncPerGet = ratio(async, get);
                std::printf("%s %8.1f %8.1f %9.3f%c", index == indexNames[0] ? "" : " |", get, async,
                            asyncPerGet, asyncPerGet > hitTarget ? '*' : ' ');
            }
            std::printf("\n");
        }
    }
}

// Each way a program awaits a hit, beside get, where this build has it (0: it does not).
void printHitWaysTable(const Results& results) {
    std::printf(
        "\nA hit each way, ns per hit of a live key (medians), and its ratio to get: getAsync then\n"
        "Pending::get(); co_await on the Pending (C++20: the coroutine never suspends); co_await\n"
        "asyncGet(..., use_awaitable) in a coroutine on an io_context, which posts the completion;\n"
        "asyncGet with a callback, which the io_context runs before the next get.\n");
    const char* const ways[] = {"pending", "await", "awaitable", "callback"};
    std::printf("%-12s %5s %-8s %8s", "key", "N", "index", "get");
    for (const char* way : ways) std::printf(" %10s %6s", way, "/get");
    std::printf("\n");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            for (const char* index : indexNames) {
                const auto time = [&](const char* how) {
                    return results.time(hitCase(how, index) + "/" + key + "/" + std::to_string(count));
                };
                const double get = time("get");
                if (get == 0) continue;
                std::printf("%-12s %5ld %-8s %8.1f", key, count, index, get);
                for (const char* way : ways) std::printf(" %10.1f %6.2f", time(way), ratio(time(way), get));
                std::printf("\n");
            }
        }
    }
}

// ---- loader

constexpr int loaderThreads = 8;
constexpr int poolSizes[] = {4, 8};
// Requests outstanding a thread, and so how long a resource is held: 16 requests.
constexpr std::size_t loaderWindow = 16;
static_assert(zipfStreamLength > loaderWindow, "a stream longer than the window it fills");
constexpr std::chrono::microseconds factoryCost(20);

PayloadHandle costlyPayload(const ImageKey& key) {
    busyFor(factoryCost);
    return makePayload(key);
}

// What the loader's threads share. The pool is made first so that the cache ends first, while
// the pool still runs what it was given, as a program that ends its cache before its pool.
template <class Cache, int poolThreads = 1>
struct Loader {
    boost::asio::thread_pool pool{poolThreads};
    const boost::asio::thread_pool::executor_type executor = pool.get_executor();
    Cache cache{&costlyPayload};
};

// After every thread has left the loop: the counts per 1000 requests, of all threads together,
// set by thread 0 alone, since the threads' counters add up.
template <class Cache>
void countRequests(benchmark::State& state, const Cache& cache) {
    const registry::CacheStatistics counted = cache.statistics();
    const double requests = static_cast<double>(state.iterations()) * state.threads();
    const auto perThousand = [requests](std::uint64_t count) {
        return requests > 0 ? 1000.0 * static_cast<double>(count) / requests : 0.0;
    };
    state.counters["factory"] = perThousand(counted.factoryCalls);
    state.counters["waits"] = perThousand(counted.waits);
    state.counters["counted"] = perThousand(counted.hits + counted.misses);
}

// Each iteration asks for one key and takes the result asked for 16 iterations before it; the
// last one also takes those still outstanding, so that every request counted is served in the
// time, however few iterations a run has.
template <class Cache, int poolThreads>
void loadAsync(benchmark::State& state) {
    static std::unique_ptr<Loader<Cache, poolThreads>> current;
    const int thread = state.thread_index();
    const std::vector<ImageKey>& stream = zipfStreamOf<ImageKey>(thread);
    if (thread == 0) current = std::make_unique<Loader<Cache, poolThreads>>();
    std::vector<registry::Pending<PayloadHandle>> window(loaderWindow);
    std::vector<const ImageKey*> asked(loaderWindow, nullptr);
    // The handle goes as soon as it has been looked at: the resource is the loader's caller's.
    const auto take = [&](std::size_t slot) {
        try {
            const PayloadHandle handle = window[slot].get();
            if (holdsFor(handle, *asked[slot])) return true;
            state.SkipWithError("an asynchronous get was served no resource, or another key's");
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
        return false;
    };
    std::size_t next = 0;
    std::size_t slot = 0;
    benchmark::IterationCount issued = 0;
    bool served = true;
    for (auto _ : state) {
        if (window[slot].valid() && !take(slot)) break;
        asked[slot] = &stream[next];
        window[slot] = current->cache.getAsync(stream[next], current->executor);
        if (++slot == loaderWindow) slot = 0;
        if (++next == stream.size()) next = 0;
        if (++issued == state.max_iterations) {
            for (std::size_t left = 0; served && left < loaderWindow; ++left) {
                if (window[left].valid()) served = take(left);
            }
        }
        if (!served) break;
    }
    if (thread == 0) {
        countRequests(state, current->cache);
        current.reset();
    }
}

// The loader's pool, of one thread, stays idle. Each iteration's handle takes the slot of the
// one got 16 iterations before, and releases it.
template <class Cache>
void loadBlocking(benchmark::State& state) {
    static std::unique_ptr<Loader<Cache>> current;
    const int thread = state.thread_index();
    const std::vector<ImageKey>& stream = zipfStreamOf<ImageKey>(thread);
    if (thread == 0) current = std::make_unique<Loader<Cache>>();
    std::vector<PayloadHandle> held(loaderWindow);
    std::size_t next = 0;
    std::size_t slot = 0;
    for (auto _ : state) {
        PayloadHandle& handle = held[slot];
        handle = current->cache.get(stream[next]);
        if (!holdsFor(handle, stream[next])) {
            state.SkipWithError("a get was served no resource, or another key's");
            break;
        }
        if (++slot == loaderWindow) slot = 0;
        if (++next == stream.size()) next = 0;
    }
    held.clear();
    if (thread == 0) {
        countRequests(state, current->cache);
        current.reset();
    }
}

std::string loaderCase(const std::string& how, const char* index) {
    return "async-loader-" + how + "-" + index + "/ImageKey";
}

std::string poolName(int poolThreads) {
    return "pool" + std::to_string(poolThreads);
}

// Eight threads whatever the machine has: the scenario is a loader's, and its requesting
// threads mostly wait.
void registerLoader(const std::string& how, const char* index, void (*function)(benchmark::State&)) {
    registerCase(loaderCase(how, index), function)->UseRealTime()->Threads(loaderThreads);
}

void printLoaderTable(const Results& results) {
    std::printf(
        "\nA loader on %d threads, each asking for keys from a Zipf stream of its own (s = 0.99) over %zu\n"
        "keys that all share, and letting each resource go %zu requests later; the factory busy-waits\n"
        "%lld µs. pool of P: getAsync, the factories on a boost::asio::thread_pool of P threads, %zu\n"
        "requests outstanding a thread and their results taken in turn; get: blocking gets, each factory\n"
        "on the thread that asked. kreq/s: thousands of requests served per second, all threads together\n"
        "(medians). Per 1000 requests, from statistics(): factory calls; waits, for a load under way;\n"
        "counted, hits + misses. / get: the throughput against get's on the same index\n",
        loaderThreads, zipfSharedKeys, loaderWindow, static_cast<long long>(factoryCost.count()),
        loaderWindow);
    std::printf("%-8s %-10s %8s %8s %8s %8s %8s\n", "index", "way", "kreq/s", "factory", "waits", "counted",
                "/ get");
    const std::string suffix = "/real_time/threads:" + std::to_string(loaderThreads);
    for (const char* index : indexNames) {
        const auto perSecond = [&](const std::string& name) {
            const double nanoseconds = results.time(name);
            return nanoseconds > 0 ? 1e6 / nanoseconds : 0.0;
        };
        const double blocking = perSecond(loaderCase("get", index) + suffix);
        const auto row = [&](const std::string& way, const std::string& how) {
            const std::string name = loaderCase(how, index) + suffix;
            const double rate = perSecond(name);
            if (rate == 0) return;
            std::printf("%-8s %-10s %8.1f %8.1f %8.1f %8.1f %8.3f\n", index, way.c_str(), rate,
                        results.counter(name, "factory"), results.counter(name, "waits"),
                        results.counter(name, "counted"), ratio(rate, blocking));
        };
        for (const int poolThreads : poolSizes)
            row("pool of " + std::to_string(poolThreads), poolName(poolThreads));
        row("get", "get");
    }
}

// ---- batch

constexpr std::size_t batchKeys = 64;
constexpr std::chrono::microseconds callCost(20);
constexpr std::chrono::microseconds keyCost(1);

// Free, the factories leave the cache's own share: its misses, and the releases.
template <bool costly>
PayloadHandle rowPayload(const ImageKey& key) {
    if (costly) busyFor(callCost + keyCost);
    return makePayload(key);
}

template <bool costly>
std::vector<PayloadHandle> rowPayloads(const std::vector<ImageKey>& needed) {
    if (costly) busyFor(callCost + keyCost * static_cast<std::chrono::microseconds::rep>(needed.size()));
    std::vector<PayloadHandle> made;
    made.reserve(needed.size());
    for (const ImageKey& key : needed) made.push_back(makePayload(key));
    return made;
}

// On one thread every key misses and none is joined, so the factory calls are known: one a
// batch for getAll, one a key for the gets.
template <class Cache, bool bulk, bool costly>
void batch(benchmark::State& state) {
    const std::vector<ImageKey> keys = makeKeys<ImageKey>(0, batchKeys);
    Cache cache(&rowPayload<costly>);
    for (auto _ : state) {
        std::vector<PayloadHandle> made;
        if constexpr (bulk) {
            made = cache.getAll(keys, &rowPayloads<costly>);
        } else {
            made.reserve(keys.size());
            for (const ImageKey& key : keys) made.push_back(cache.get(key));
        }
        bool each = made.size() == keys.size();
        for (std::size_t i = 0; each && i < keys.size(); ++i) each = holdsFor(made[i], keys[i]);
        if (!each) {
            state.SkipWithError("a batch was served no resource for a key, or another key's");
            break;
        }
        benchmark::DoNotOptimize(made.data());
    }
    if (state.error_occurred()) return;
    const std::uint64_t calls = cache.statistics().factoryCalls;
    const auto batches = static_cast<std::uint64_t>(state.iterations());
    if (calls != batches * (bulk ? 1 : batchKeys)) {
        state.SkipWithError("a batch of misses did not call the factory as often as one thread must");
        return;
    }
    state.counters["calls"] = batches > 0 ? static_cast<double>(calls) / static_cast<double>(batches) : 0.0;
}

std::string batchCase(const char* how, bool costly, const char* index) {
    return std::string("async-batch-") + how + (costly ? "-" : "-free-") + index + "/ImageKey";
}

void printBatchTable(const Results& results) {
    std::printf(
        "\nA batch of %zu absent ImageKeys: one getAll, its bulk factory paying %lld µs a call and\n"
        "%lld µs a key (a database's round trip, then its rows), against %zu gets, their factory paying\n"
        "the same for its one key; the resources released after each batch, so that every key misses\n"
        "again. time: µs per batch (medians); calls: factory calls per batch (statistics()); get/all:\n"
        "the gets' time / getAll's; free: both with factories that cost nothing, the cache's own share\n",
        batchKeys, static_cast<long long>(callCost.count()), static_cast<long long>(keyCost.count()),
        batchKeys);
    std::printf("%-8s | %-19s | %-19s | %8s | %-19s\n", "", "getAll", "gets", "", "free");
    std::printf("%-8s | %10s %8s | %10s %8s | %8s | %9s %9s\n", "index", "time", "calls", "time", "calls",
                "get/all", "getAll", "gets");
    for (const char* index : indexNames) {
        const std::string all = batchCase("all", true, index);
        const std::string gets = batchCase("gets", true, index);
        const double allTime = results.time(all);
        const double getsTime = results.time(gets);
        const double freeAll = results.time(batchCase("all", false, index));
        const double freeGets = results.time(batchCase("gets", false, index));
        if (allTime == 0 && getsTime == 0 && freeAll == 0 && freeGets == 0) continue;
        std::printf("%-8s | %10.1f %8.1f | %10.1f %8.1f | %8.2f | %9.1f %9.1f\n", index, allTime / 1e3,
                    results.counter(all, "calls"), getsTime / 1e3, results.counter(gets, "calls"),
                    ratio(getsTime, allTime), freeAll / 1e3, freeGets / 1e3);
    }
}

// ---- frame

// A frame loop behind a slow pool: a request handler has queued `frameBacklog` loads on a
// pool of one thread, each paying the loader's 20 µs; the frame loop asks for the one in the
// middle of that queue from an executor of its own, which it runs at the start of each frame,
// and does `frameWork` of its own a frame until the Pending is ready.
constexpr int frameBacklog = 256;
constexpr std::chrono::microseconds frameWork(100);

// The frame loop's executor: what it is given runs at the start of the next frame, on the
// frame loop's thread. The pool's thread may hand it a task too (a waiter looking again).
class FrameQueue {
public:
    void push(registry::LoadTask task) {
        const std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
    }
    void runQueued() {
        std::deque<registry::LoadTask> taken;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            taken.swap(tasks);
        }
        for (const registry::LoadTask& task : taken) task();
    }

private:
    std::mutex mutex;
    std::deque<registry::LoadTask> tasks;
};
struct FrameExecutor {
    void operator()(registry::LoadTask task) const { frames->push(std::move(task)); }
    FrameQueue* frames;
};

// Per round: the time from the frame's request to its Pending being ready, and the frames
// that drew without it. Each round's resources are released at its end, so that the next
// round misses again.
template <class Cache, bool urgently>
void frameBehindPool(benchmark::State& state) {
    const std::vector<ImageKey> keys = makeKeys<ImageKey>(0, frameBacklog);
    const ImageKey& wanted = keys[frameBacklog / 2];
    boost::asio::thread_pool pool(1);
    Cache cache(&costlyPayload);
    FrameQueue frames;
    double waited = 0;
    double framesWithout = 0;
    for (auto _ : state) {
        std::vector<registry::Pending<PayloadHandle>> requests;
        requests.reserve(keys.size());
        for (const ImageKey& key : keys) requests.push_back(cache.getAsync(key, pool.get_executor()));
        const auto asked = std::chrono::steady_clock::now();
        auto frame = urgently ? cache.getAsync(wanted, registry::urgent(FrameExecutor{&frames}))
                              : cache.getAsync(wanted, FrameExecutor{&frames});
        for (;;) {
            frames.runQueued();
            if (frame.ready()) break;
            busyFor(frameWork);
            ++framesWithout;
        }
        waited += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count();
        if (!holdsFor(frame.get(), wanted)) {
            state.SkipWithError("the frame was served no resource, or another key's");
            break;
        }
        for (auto& request : requests) request.get();
    }
    pool.join();
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["waited_us"] = rounds > 0 ? waited / rounds : 0.0;
    state.counters["frames"] = rounds > 0 ? framesWithout / rounds : 0.0;
}

std::string frameCase(const char* how, const char* index) {
    return std::string("async-frame-") + how + "-" + index + "/ImageKey";
}

void printFrameTable(const Results& results) {
    std::printf(
        "\nA frame loop behind a slow pool: %d loads queued on a pool of one thread, %lld µs each; the\n"
        "frame loop asks for the one in the middle of the queue from an executor it runs at each frame's\n"
        "start, and works %lld µs a frame until it has it. waited: µs from its request to its resource\n"
        "(mean of the rounds, median of the passes); frames: frames drawn without it; queued: the frame's\n"
        "get joins the pool's queued load; urgent: the same, through registry::urgent(executor)\n",
        frameBacklog, static_cast<long long>(factoryCost.count()), static_cast<long long>(frameWork.count()));
    std::printf("%-8s %-8s %10s %8s\n", "index", "way", "waited", "frames");
    for (const char* index : indexNames) {
        for (const char* how : {"queued", "urgent"}) {
            const std::string name = frameCase(how, index) + "/real_time";
            std::printf("%-8s %-8s %10.0f %8.1f\n", index, how, results.counter(name, "waited_us"),
                        results.counter(name, "frames"));
        }
    }
}

template <class Index>
void registerIndex(const char* index) {
    using Cache = CountingCache<Index>;
    static_assert(std::size(poolSizes) == 2, "a case for every pool");
    registerLoader(poolName(poolSizes[0]), index, &loadAsync<Cache, poolSizes[0]>);
    registerLoader(poolName(poolSizes[1]), index, &loadAsync<Cache, poolSizes[1]>);
    registerLoader("get", index, &loadBlocking<Cache>);
    registerCase(batchCase("all", true, index), &batch<Cache, true, true>);
    registerCase(batchCase("gets", true, index), &batch<Cache, false, true>);
    registerCase(batchCase("all", false, index), &batch<Cache, true, false>);
    registerCase(batchCase("gets", false, index), &batch<Cache, false, false>);
    registerCase(frameCase("queued", index), &frameBehindPool<Cache, false>)->UseRealTime();
    registerCase(frameCase("urgent", index), &frameBehindPool<Cache, true>)->UseRealTime();
}

}  // namespace

void registerAsync() {
    registerHitsFor<ImageKey>("ImageKey");
    registerHitsFor<ImageListKey>("ImageListKey");
    registerIndex<registry::ConcurrentHashedIndex>("safe");
    registerIndex<registry::StripedHashedIndex>("striped");
}

void printAsync(const Results& results) {
    printHitTable(results);
    printHitWaysTable(results);
    printLoaderTable(results);
    printBatchTable(results);
    printFrameTable(results);
}
