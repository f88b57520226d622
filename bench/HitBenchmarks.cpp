// Hits on one thread: RessourceCache::get on a live key, for the default and each option,
// next to what a user would otherwise write or reach for:
//   floor  the same find and lock, written bare on the container of the index: a
//          std::map<Key, boost::weak_ptr<R>> for the default, the hashed index's own table
//          (Boost.MultiIndex, with the same KeyHash) for the hashed one; the least that a
//          table of weak references can cost;
//   peer   Boost.Flyweight (key_value, refcounted, hashed factory, no locking) on the same keys.
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/flyweight/no_locking.hpp>
#include <boost/weak_ptr.hpp>

#include "bench/BenchSupport.hpp"

namespace {

// The factory behind flyweights of one type is shared through the whole process, so a handle built
// in peer finds the value that PeerEntries already holds. With no_locking nothing guards that
// factory, which limits these cases to one thread.
template <class Key>
using Peer = Flyweight<Key, boost::flyweights::no_locking>;

// What makes this a hit is the fixture, not the loop: getInTurn would time misses just as well if
// the keys' resources had died. The cache and the keys must therefore come from the same LiveKeys
// object.
template <class Cache, class Key>
void hit(benchmark::State& state) {
    auto& live = setUpFor<LiveKeys<Cache, Key>>(state);
    getInTurn(state, live.cache, live.keys);
}

// Uses the same fixture as hit, so that a visit and a get differ in the call alone and their ratio
// in printHits means something. Cache must be one that allows visits, as the two registered for it
// are.
template <class Cache, class Key>
void visit(benchmark::State& state) {
    auto& live = setUpFor<LiveKeys<Cache, Key>>(state);
    visitInTurn(state, live.cache, live.keys);
}

// The floor's table, each key's resource held live beside it.
template <class Map, class Key>
struct FloorEntries {
    // Reads keys in the body, which is sound because the initializer list has filled it by then.
    explicit FloorEntries(std::size_t count) : keys(makeKeys<Key>(0, count)) {
        held.reserve(count);
        for (const Key& key : keys) {
            held.push_back(makePayload(key));
            // The table gets a weak reference made from the handle just stored, so the entry does
            // not keep its payload alive. For a repeated key try_emplace would leave the first
            // entry in place, and the later payload would be held but never found.
            entries.try_emplace(key, held.back());
        }
    }
    const std::vector<Key> keys;
    Map entries;
    // The strong references that keep lock() in floor from returning null. They must live as long
    // as the timed loop runs.
    std::vector<PayloadHandle> held;
};

// Map may be any table with try_emplace and find whose iterator gives the weak reference as
// second, which lets one loop time both floors.
template <class Map, class Key>
void floor(benchmark::State& state) {
    const auto& floor = setUpFor<FloorEntries<Map, Key>>(state);
    Cursor cursor(floor.keys.size());
    for (auto _ : state) {
        // Declared inside the loop so that dropping the reference is timed along with taking it,
        // as for a handle returned by a get. The payload's count goes from 1 to 2 and back to 1,
        // so no destruction is timed.
        PayloadHandle handle;
        const auto found = floor.entries.find(floor.keys[cursor.next()]);
        // The lookup succeeds for the keys of this fixture, but the test stays because a bare
        // lookup has to make it too. A missing key would leave the handle null.
        if (found != floor.entries.end()) handle = found->second.lock();
        benchmark::DoNotOptimize(handle.get());
    }
}

// The peer's flyweights, one held for each key.
template <class Key>
struct PeerEntries {
    // Without the handles kept here, each flyweight in peer would be the last one for its value,
    // and the loop would time making and destroying values instead of finding them.
    explicit PeerEntries(std::size_t count) : keys(makeKeys<Key>(0, count)) {
        held.reserve(count);
        for (const Key& key : keys) held.emplace_back(key);
    }
    const std::vector<Key> keys;
    std::vector<Peer<Key>> held;
};

template <class Key>
void peer(benchmark::State& state) {
    const auto& peers = setUpFor<PeerEntries<Key>>(state);
    Cursor cursor(peers.keys.size());
    for (auto _ : state) {
        // Construction looks the key up in the factory and takes a reference; the end of the
        // iteration gives it back. Taking the value's address then makes the compiler keep the
        // work.
        Peer<Key> handle(peers.keys[cursor.next()]);
        benchmark::DoNotOptimize(&handle.get());
    }
}

template <class Key>
using MapFloor = std::map<Key, boost::weak_ptr<Payload>>;
template <class Key>
using HashedFloor = registry::detail::HashedMap<Key, boost::weak_ptr<Payload>, registry::KeyHash>;

// The case names are a contract with printHits and chartHits, which look results up by the same
// strings. Renaming a case here means renaming it there as well.
template <class Key>
void registerFor(const char* keyName) {
    registerPerCount(keyName, {
                                  {"hit-default", &hit<OrderedCache<Key>, Key>},
                                  {"hit-hashed", &hit<HashedCache<Key>, Key>},
                                  {"hit-default-std", &hit<OrderedStdCache<Key>, Key>},
                                  {"hit-hashed-std", &hit<HashedStdCache<Key>, Key>},
                                  {"hit-hashed-reclaiming", &hit<ReclaimingHashedCache<Key>, Key>},
                                  {"hit-thread-safe", &hit<ConcurrentCache<Key>, Key>},
                                  {"hit-striped", &hit<StripedCache<Key>, Key>},
                                  {"visit-thread-safe", &visit<VisitedConcurrentCache<Key>, Key>},
                                  {"visit-striped", &visit<VisitedStripedCache<Key>, Key>},
                                  {"hit-flyweight", &peer<Key>},
                                  {"floor-map", &floor<MapFloor<Key>, Key>},
                                  {"floor-hashed", &floor<HashedFloor<Key>, Key>},
                              });
}

}  // namespace

// These names become the middle part of the result names, so they have to agree with keyNames,
// over which the tables and charts loop.
void registerHits() {
    registerFor<ImageKey>("ImageKey");
    registerFor<ImageListKey>("ImageListKey");
}

namespace {

// The median of one case, named as registerPerCount names it.
double timeOf(const Results& results, const char* name, const char* key, long count) {
    // For example, "hit-hashed", "ImageKey" and 64 give "hit-hashed/ImageKey/64".
    return results.time(std::string(name) + "/" + key + "/" + std::to_string(count));
}

}  // namespace

namespace {

// Hit cost against N, a chart for each key: the options that differ in how they find a key,
// next to the peer and the floors; standard handles cost what Boost's do, and are left to
// their table.
bool chartHits(const Results& results, const ChartData& charts) {
    // Pairs of chart label and case name; the order here is the order of the series.
    const std::pair<const char*, const char*> lines[] = {
        {"default", "hit-default"},
        {"hashed", "hit-hashed"},
        {"hashed + reclaiming", "hit-hashed-reclaiming"},
        {"thread-safe (liburcu)", "hit-thread-safe"},
        {"thread-safe (striped)", "hit-striped"},
        {"visit, thread-safe (liburcu)", "visit-thread-safe"},
        {"Boost.Flyweight", "hit-flyweight"},
        {"floor: std::map", "floor-map"},
        {"floor: hashed table", "floor-hashed"},
    };
    // The shared x values. The figures of a series are pushed in the same order of entryCounts, so
    // figure i belongs to counts[i].
    const std::vector<double> counts(std::begin(entryCounts), std::end(entryCounts));
    bool written = true;
    for (const char* key : keyNames) {
        std::vector<ChartData::Series> series;
        for (const auto& line : lines) {
            ChartData::Series one{line.first, {}};
            for (const long count : entryCounts)
                one.figures.push_back(timeOf(results, line.second, key, count));
            series.push_back(one);
        }
        // The call stands left of && so that a chart that failed earlier does not keep the next
        // from being written. With a failure and then a success, true && false still reports
        // false.
        written = charts.write(std::string("hits-") + key, std::string("Hits on one thread, ") + key,
                               "ns per get of a live key, median", "N", counts, series) &&
                  written;
    }
    return written;
}

}  // namespace

// Needs the results of registerInlineReads as well as those of registerHits. The result tells
// whether the charts were written; the tables have no part in it.
bool printHits(const Results& results, const ChartData& charts) {
    std::printf(
        "\nHits on one thread, ns per get of a live key (medians). default: std::map; hashed: a\n"
        "Boost.MultiIndex hashed index; +recl: hashed and reclaiming; safe: thread-safe (its own table\n"
        "under RCU); striped: thread-safe on striped mutexes; fly: Boost.Flyweight (hashed_factory,\n"
        "refcounted, no_locking); floors: bare find and lock on a std::map and on the hashed index's "
        "table\n");
    std::printf("%-12s %5s %8s %8s %8s %8s %8s %8s %9s %9s %9s %9s %9s %9s\n", "key", "N", "default",
                "hashed", "+recl", "safe", "striped", "fly", "map-floor", "hash-flr", "dflt/map", "hash/flr",
                "hash/fly", "recl/fly");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            const auto time = [&](const char* name) { return timeOf(results, name, key, count); };
            const double ordered = time("hit-default");
            const double hashed = time("hit-hashed");
            const double reclaiming = time("hit-hashed-reclaiming");
            const double flyweight = time("hit-flyweight");
            const double mapFloor = time("floor-map");
            const double hashedFloor = time("floor-hashed");
            // The ratios put the cache first and its reference second: a default hit of 30 ns over
            // a map floor of 20 ns shows as 1.500, so values above 1 are the cache's extra cost.
            std::printf(
                "%-12s %5ld %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f %9.1f %9.3f %9.3f %9.3f %9.3f\n", key,
                count, ordered, hashed, reclaiming, time("hit-thread-safe"), time("hit-striped"), flyweight,
                mapFloor, hashedFloor, ratio(ordered, mapFloor), ratio(hashed, hashedFloor),
                ratio(hashed, flyweight), ratio(reclaiming, flyweight));
        }
    }

    std::printf(
        "\nVisits on one thread beside gets, ns per call on a live key (medians): the thread-safe caches'\n"
        "get and visit (visits allowed: the resource used in place, no handle taken), against the hashed\n"
        "reclaiming cache's get, the single-threaded cache that reclaims as they do; inlined: the\n"
        "lock-free get with liburcu's read sections inlined (_LGPL_SOURCE), which the library never asks "
        "for\n");
    std::printf("%-12s %5s %8s %8s %8s %8s %8s %8s | %9s %9s %10s %10s %10s\n", "key", "N", "+recl", "safe",
                "inlined", "visit", "striped", "s-visit", "safe/recl", "inl/recl", "visit/recl", "visit/safe",
                "s-vis/strp");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            const auto time = [&](const char* name) { return timeOf(results, name, key, count); };
            // The divisor of three ratios below, so that they show what thread safety adds and not
            // what reclaiming adds.
            const double reclaiming = time("hit-hashed-reclaiming");
            const double safe = time("hit-thread-safe");
            const double visited = time("visit-thread-safe");
            const double striped = time("hit-striped");
            const double stripedVisited = time("visit-striped");
            // This case is registered by registerInlineReads, not by registerFor above, under the
            // same naming scheme.
            const double inlined = time("hit-thread-safe-inlined");
            // The last two ratios divide a visit by the get of the same cache, so below 1 the
            // visit is the cheaper.
            std::printf("%-12s %5ld %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f | %9.3f %9.3f %10.3f %10.3f %10.3f\n",
                        key, count, reclaiming, safe, inlined, visited, striped, stripedVisited,
                        ratio(safe, reclaiming), ratio(inlined, reclaiming), ratio(visited, reclaiming),
                        ratio(visited, safe), ratio(stripedVisited, striped));
        }
    }

    std::printf(
        "\nHits with standard handles (std::shared_ptr, std::weak_ptr) beside Boost's, ns per get of a\n"
        "live key (medians), and the ratio std / boost\n");
    std::printf("%-12s %5s %9s %9s %9s %9s %9s %9s\n", "key", "N", "dflt-bst", "dflt-std", "std/bst",
                "hash-bst", "hash-std", "std/bst");
    for (const char* key : keyNames) {
        for (const long count : entryCounts) {
            const auto time = [&](const char* name) { return timeOf(results, name, key, count); };
            const double ordered = time("hit-default");
            const double orderedStd = time("hit-default-std");
            const double hashed = time("hit-hashed");
            const double hashedStd = time("hit-hashed-std");
            // Standard handles are the numerator in both ratios: 22 ns against 20 ns with Boost's
            // shows as 1.100.
            std::printf("%-12s %5ld %9.1f %9.1f %9.3f %9.1f %9.1f %9.3f\n", key, count, ordered, orderedStd,
                        ratio(orderedStd, ordered), hashed, hashedStd, ratio(hashedStd, hashed));
        }
    }
    return chartHits(results, charts);
}
