// Every option set of the cache, with either family of handles, and with a boost::tuple key
// and a plain std::string key: a miss, a hit, a count and a release each, through a factory
// taken by value and one taken by reference; and each index with retention, statistics and
// a listener; and on the thread-safe indexes, the asynchronous and batch gets, the Asio
// completion tokens among them; and visits, on every kind of index. Exits non-zero if a cache
// miscounts.
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <boost/make_shared.hpp>
#include <boost/ref.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include <registry/AllowVisits.hpp>
#include <registry/AsioGet.hpp>
#include <registry/BoostHandles.hpp>
#include <registry/CacheOptions.hpp>
#include <registry/CacheStatistics.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/CountStatistics.hpp>
#include <registry/FrequencyAdmitted.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/KeepExpired.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/LoadTask.hpp>
#include <registry/OrderedIndex.hpp>
#include <registry/Pending.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RemovalCause.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>
#include <registry/Urgent.hpp>
#include <registry/Version.hpp>

// Checked at compile time, so a version macro that is no integer constant stops the build before
// any cache runs.
static_assert(REGISTRY_VERSION >= 10000, "the cache's version macro reads as a number");

namespace {

struct Texture {
    // Only the size is stored; no memory of that size is taken.
    explicit Texture(std::size_t size) : bytes(size) {}
    std::size_t bytes;
};

using TupleKey = boost::tuple<std::string, int>;

// The size a texture must have for its key, used both to make it and to check it: "sky" gives 3.
std::size_t sizeOf(const std::string& name) {
    return name.size();
}
// The name's length plus the number: ("sky", 2) gives 5 and ("sea", 3) gives 6.
std::size_t sizeOf(const TupleKey& key) {
    return key.get<0>().size() + static_cast<std::size_t>(key.get<1>());
}

template <class IndexChosen, class LifetimeChosen, class HandlesChosen>
struct Options : registry::CacheOptions {
    using Index = IndexChosen;
    using Lifetime = LifetimeChosen;
    using Handles = HandlesChosen;
};

// 0 if a cache with these options hands out one resource per key and counts them right.
template <class Chosen, class Key>
int exercise(const Key& key, const Key& other) {
    using Cache = registry::RessourceCache<Key, Texture, Chosen>;
    using Handle = typename Cache::Handle;
    // Shared by both caches: the factory holds it by reference, so the copy inside byValue adds to
    // the same number as the one byReference calls.
    int made = 0;
    auto factory = [&made](const Key& wanted) {
        ++made;
        // The branch not taken is discarded, so the return type is the handle of the chosen family
        // alone.
        if constexpr (std::is_same<typename Chosen::Handles, registry::StdHandles>::value) {
            return std::make_shared<Texture>(sizeOf(wanted));
        } else {
            return boost::make_shared<Texture>(sizeOf(wanted));
        }
    };
    Cache byValue(factory);
    Cache byReference(boost::ref(factory));
    int failures = 0;
    {
        // The first get makes the resource, the second must find it, and the other key makes its
        // own. The second cache shares nothing with the first, so the same key is made again
        // there.
        const Handle first = byValue.get(key);
        const Handle again = byValue.get(key);
        const Handle second = byValue.get(other);
        const Handle elsewhere = byReference.get(key);
        if (!first || first != again || first == second || first == elsewhere) ++failures;
        // Three made: two keys in byValue and one in byReference. The repeated get adds nothing.
        if (made != 3 || byValue.count() != 2 || byReference.count() != 1) ++failures;
    }
    // Every handle is gone: the next get makes the resource anew.
    if (byValue.count() != 0 || byReference.count() != 0) ++failures;
    // The get runs before made is read, so it must have raised 3 to exactly 4.
    if (byValue.get(key)->bytes != sizeOf(key) || made != 4) ++failures;
    return failures;
}

// A listener that counts what it hears, and why resources left.
struct Heard {
    template <class Key>
    void created(const Key& /*key*/) {
        ++creations;
    }
    template <class Key>
    void died(const Key& /*key*/, registry::RemovalCause cause) {
        ++deaths;
        // pushedOut counts a part of the deaths, so it is never more than them.
        if (cause == registry::RemovalCause::bounds) ++pushedOut;
    }
    template <class Key, class Resource>
    void evicted(const Key& /*key*/, const Resource& /*resource*/, registry::RemovalCause /*cause*/) {
        ++evictions;
    }
    int creations = 0;
    int deaths = 0;
    int evictions = 0;
    int pushedOut = 0;
};

// The policy is not used in weighing; it only gives each eviction policy a weigher type of its
// own.
template <class Eviction>
struct Weighed {
    std::size_t operator()(const Texture& texture) const { return texture.bytes; }
};

// Index, lifetime and handles come from Base; the three names here hide whatever Base says for
// them.
template <class Base, class Eviction>
struct EverythingOn : Base {
    using Retention = registry::RetainReleased<Eviction, Weighed<Eviction>>;
    using Statistics = registry::CountStatistics;
    using Listener = Heard;
};

// Retention, statistics and the listener on: a released resource comes back unmade.
template <class Base, class Eviction, class Key>
int exerciseEverything(const Key& key) {
    using Chosen = EverythingOn<Base, Eviction>;
    using Cache = registry::RessourceCache<Key, Texture, Chosen>;
    using Handle = typename Cache::Handle;
    // Room for 4 resources and a weight of 1000. The one key used weighs 5 at most, so nothing is
    // pushed out until the limits change.
    Cache cache([](const Key& wanted) { return Handle(new Texture(sizeOf(wanted))); },
                registry::RetentionLimits(4, 1000));
    // The handle is gone at the end of this statement, so only retention keeps the texture. The
    // pointer is compared afterwards but never followed.
    const Texture* first = cache.get(key).get();
    const bool same = cache.get(key).get() == first;
    // Copied here, after one get that made the texture and one that found it retained, so the
    // expected 1 and 1 are not changed by the calls below.
    const registry::CacheStatistics counted = cache.statistics();
    const std::size_t retained = cache.retainedCount();
    const bool present = cache.getIfPresent(key).get() == first;
    // The one retained texture is the whole weight: 5 for the key ("sky", 2), 3 for the key "sky".
    const bool weighed = cache.retainedWeight() == sizeOf(key) && cache.count() == 1;
    // With no weight allowed, the retained texture must go at once, without waiting for another
    // release.
    cache.setRetentionLimits(registry::RetentionLimits(4, 0));
    const bool limited = cache.retentionLimits().weight == 0 && cache.retainedCount() == 0;
    // Gets and releases once more under the zero limit, then clears; whichever step lets the
    // texture go, none may be retained at the end.
    cache.get(key).reset();
    cache.clearRetained();
    return same && present && weighed && limited && counted.factoryCalls == 1 && counted.retainedHits == 1 &&
                   retained == 1 && cache.retainedCount() == 0
               ? 0
               : 1;
}

// A factory of textures that counts in `made` what it makes.
template <class Handle, class Key>
auto countingFactory(int& made) {
    // Holds made by reference, so the counter must outlive the cache: callers declare it first.
    return [&made](const Key& wanted) {
        ++made;
        return Handle(new Texture(sizeOf(wanted)));
    };
}

// The asynchronous gets on a queue that this thread runs, and an Asio context: 0 if each
// key is made once and every get gets it.
template <class Chosen, class Key>
int exerciseAsync(const Key& key, const Key& other) {
    using Cache = registry::RessourceCache<Key, Texture, Chosen>;
    using Handle = typename Cache::Handle;
    int made = 0;
    Cache cache(countingFactory<Handle, Key>(made));
    std::deque<registry::LoadTask> queue;
    const auto executor = [&queue](registry::LoadTask task) { queue.push_back(std::move(task)); };
    registry::Pending<Handle> pending = cache.getAsync(key, executor);
    Handle called;
    cache.getAsync(key, executor, [&called](const std::exception_ptr& error, Handle resource) {
        if (!error) called = std::move(resource);
    });
    const bool queuedOnce = queue.size() == 1 && !pending.ready();
    while (!queue.empty()) {
        queue.front()();
        queue.pop_front();
    }
    const Handle first = pending.get();
    const auto bulk = [](const std::vector<Key>& needed) {
        std::vector<Handle> loaded;
        loaded.reserve(needed.size());
        for (const Key& each : needed) loaded.push_back(Handle(new Texture(sizeOf(each))));
        return loaded;
    };
    const std::vector<Handle> batch = cache.getAll(std::vector<Key>{key, other}, bulk);
    // Hits alone: ready at once, through an urgent executor.
    registry::Pending<std::vector<Handle>> hits =
        cache.getAllAsync(std::vector<Key>{other, key}, bulk, registry::urgent(executor));
    const bool batchedAgain = hits.ready() && hits.get() == std::vector<Handle>{batch[1], batch[0]};
    boost::asio::io_context context;
    Handle tokened;
    registry::asyncGet(cache, other, context.get_executor(),
                       [&tokened](const std::exception_ptr& error, Handle resource) {
                           if (!error) tokened = std::move(resource);
                       });
    context.run();
    const bool shared =
        first && called == first && batch.size() == 2 && batch[0] == first && batch[1] && tokened == batch[1];
    return queuedOnce && shared && batchedAgain && made == 1 ? 0 : 1;
}

// Visits allowed, as a thread-safe index needs them named.
template <class Base>
struct Visited : Base {
    using Visits = registry::AllowVisits;
};

// 0 if a visit sees the live resource alone, and makes nothing.
template <class Chosen, class Key>
int exerciseVisits(const Key& key, const Key& other) {
    using Cache = registry::RessourceCache<Key, Texture, Chosen>;
    using Handle = typename Cache::Handle;
    int made = 0;
    Cache cache(countingFactory<Handle, Key>(made));
    // Held through both visits, so that the first finds the resource alive even without retention.
    const Handle held = cache.get(key);
    std::size_t seen = 0;
    const bool visited = cache.visit(key, [&seen](const Texture& texture) { seen = texture.bytes; });
    // Nothing holds the other key, so this must not run. If it did, seen would fall to 0 and the
    // size check would fail as well.
    const bool absent = !cache.visit(other, [&seen](Texture&) { seen = 0; });
    return visited && absent && seen == sizeOf(key) && made == 1 ? 0 : 1;
}

template <class Handles, class Key>
int everyIndex(const Key& key, const Key& other) {
    // Each call builds caches of its own, so the order in which the sum is worked out does not
    // matter. Each adds 0 when all is well, and none can give less, so one failure cannot cancel
    // another.
    return exerciseEverything<Options<registry::OrderedIndex, registry::IndexDefaultLifetime, Handles>,
                              registry::LeastRecentlyReleased>(key) +
           exerciseEverything<Options<registry::HashedIndex, registry::ReclaimExpired, Handles>,
                              registry::FrequencyAdmitted>(key) +
           exerciseEverything<
               Options<registry::ConcurrentHashedIndex, registry::IndexDefaultLifetime, Handles>,
               registry::FrequencyAdmitted>(key) +
           exerciseEverything<Options<registry::StripedHashedIndex, registry::IndexDefaultLifetime, Handles>,
                              registry::LeastRecentlyReleased>(key) +
           exercise<Options<registry::OrderedIndex, registry::IndexDefaultLifetime, Handles>>(key, other) +
           exercise<Options<registry::HashedIndex, registry::KeepExpired, Handles>>(key, other) +
           exercise<Options<registry::OrderedIndex, registry::ReclaimExpired, Handles>>(key, other) +
           exercise<Options<registry::HashedIndex, registry::ReclaimExpired, Handles>>(key, other) +
           exercise<Options<registry::ConcurrentHashedIndex, registry::IndexDefaultLifetime, Handles>>(
               key, other) +
           exercise<Options<registry::StripedHashedIndex, registry::IndexDefaultLifetime, Handles>>(key,
                                                                                                    other) +
           exerciseAsync<Options<registry::ConcurrentHashedIndex, registry::IndexDefaultLifetime, Handles>>(
               key, other) +
           exerciseAsync<
               EverythingOn<Options<registry::StripedHashedIndex, registry::IndexDefaultLifetime, Handles>,
                            registry::LeastRecentlyReleased>>(key, other) +
           exerciseVisits<Options<registry::HashedIndex, registry::KeepExpired, Handles>>(key, other) +
           exerciseVisits<
               Visited<Options<registry::ConcurrentHashedIndex, registry::IndexDefaultLifetime, Handles>>>(
               key, other) +
           exerciseVisits<Visited<
               EverythingOn<Options<registry::StripedHashedIndex, registry::IndexDefaultLifetime, Handles>,
                            registry::LeastRecentlyReleased>>>(key, other);
}

}  // namespace

// A load that throws reaches its Pending's get(): a failure, as a miscount is.
int main() {
    try {
        // Both key types with both families of handles; the names and numbers differ so that the
        // two keys of a run are never equal.
        const int failures = everyIndex<registry::BoostHandles>(TupleKey("sky", 2), TupleKey("sea", 3)) +
                             everyIndex<registry::StdHandles>(TupleKey("sky", 2), TupleKey("sea", 3)) +
                             everyIndex<registry::BoostHandles>(std::string("sky"), std::string("grass")) +
                             everyIndex<registry::StdHandles>(std::string("sky"), std::string("grass"));
        // Waits for dropped entries before leaving main, once every cache above is gone.
        registry::waitForDroppedEntries();
        return failures == 0 ? 0 : 1;
    } catch (...) {
        // A throw from any of the runs ends the program with the same exit code as a miscount.
        return 1;
    }
}
