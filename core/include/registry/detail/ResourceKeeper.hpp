// ResourceKeeper: what a cache with KeepExpired does beside its index when its options ask for
// it: keeps released resources warm (RetainReleased), counts (CountStatistics), tells a
// listener. RessourceCache calls it on hits and misses; the handles it gives out call it on
// release. NoKeeper, for a cache with none of these, does nothing and costs nothing. Entries
// that see their releases (ReclaimExpired, the thread-safe indexes) keep their resources
// themselves: see TableKeeper.
//
// To see releases, a miss hands the index a handle of the keeper's own: an aliasing handle
// on a Holder that owns the factory's handle and the key. When the last holder lets go, the
// Holder offers the resource to the retention set, or destroys it and tells the listener;
// then it evicts what a kept resource pushed over the bounds. A retained hit gives the kept
// resource a Holder again.
//
// The keeper's state is shared with the Holders through a weak reference: a resource that
// outlives its cache finds the state gone, dies with its last handle, and tells nobody.
//
// Ownership: the state owns the retained resources; a Holder owns one resource in use, and
// the factory's handle to it; nothing owns a resource between a retained hit's take and its
// Holder but the miss's own stack frame. The listener runs under no lock of the cache.
#ifndef REGISTRY_DETAIL_RESOURCEKEEPER_HPP
#define REGISTRY_DETAIL_RESOURCEKEEPER_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "registry/CacheStatistics.hpp"
#include "registry/CountStatistics.hpp"
#include "registry/NoListener.hpp"
#include "registry/NoRetention.hpp"
#include "registry/NoStatistics.hpp"
#include "registry/RemovalCause.hpp"
#include "registry/RetentionLimits.hpp"
#include "registry/detail/NoCounters.hpp"
#include "registry/detail/PlainCounters.hpp"
#include "registry/detail/RetainedSet.hpp"

namespace registry::detail {

// What the cache's options chose, gathered for the keeper.
// `seenByEntries`: whether the store's entries see their resources' releases (a reclaiming
// or thread-safe one), and keep what is retained.
template <class HandleFamily, class IndexLocking, class KeyHasher, bool hashesKeys, class RetentionOption,
          class StatisticsOption, class ListenerOption, bool seenByEntries>
struct KeeperSetup {
    using Handles = HandleFamily;
    using Locking = IndexLocking;
    static constexpr bool entriesSeeReleases = seenByEntries;
    using Hash = KeyHasher;
    static constexpr bool byHash = hashesKeys;
    using Retention = RetentionOption;
    using Statistics = StatisticsOption;
    using Listener = ListenerOption;

    static constexpr bool retains = !std::is_same<Retention, NoRetention>::value;
    static constexpr bool counts = !std::is_same<Statistics, NoStatistics>::value;
    static constexpr bool listens = !std::is_same<Listener, NoListener>::value;
    static constexpr bool keepsAnything = retains || counts || listens;
};

// What a listener takes: died with the cause or without, evicted with the resource and the
// cause, the cause alone, or neither, so that a listener written before causes were told
// still compiles.
template <class Listener, class Key, class = void>
struct DiedWithCause : std::false_type {};
template <class Listener, class Key>
struct DiedWithCause<
    Listener, Key,
    std::void_t<decltype(std::declval<Listener&>().died(std::declval<const Key&>(), RemovalCause::released))>>
    : std::true_type {};

template <class Listener, class Key, class Resource, class = void>
struct EvictedWithResource : std::false_type {};
template <class Listener, class Key, class Resource>
struct EvictedWithResource<
    Listener, Key, Resource,
    std::void_t<decltype(std::declval<Listener&>().evicted(
        std::declval<const Key&>(), std::declval<const Resource&>(), RemovalCause::released))>>
    : std::true_type {};

template <class Listener, class Key, class = void>
struct EvictedWithCause : std::false_type {};
template <class Listener, class Key>
struct EvictedWithCause<Listener, Key,
                        std::void_t<decltype(std::declval<Listener&>().evicted(
                            std::declval<const Key&>(), RemovalCause::released))>> : std::true_type {};

template <class Listener, class Key>
void tellDied(Listener& listener, const Key& key, RemovalCause cause) {
    if constexpr (DiedWithCause<Listener, Key>::value) {
        listener.died(key, cause);
    } else {
        listener.died(key);
    }
}

template <class Listener, class Key, class Resource>
void tellEvicted(Listener& listener, const Key& key, const Resource& resource, RemovalCause cause) {
    if constexpr (EvictedWithResource<Listener, Key, Resource>::value) {
        listener.evicted(key, resource, cause);
    } else if constexpr (EvictedWithCause<Listener, Key>::value) {
        listener.evicted(key, cause);
    } else {
        listener.evicted(key);
    }
}

// A miss's result: the handle for the index, and the Holder behind it, if any.
template <class Handle, class Holder>
struct Obtained {
    Handle handle;
    Holder* holder = nullptr;
};

// A listener that throws ends the program, as an exception from a destructor would: most of
// its calls come from releases, which cannot throw.
template <class Call>
void tell(Call&& call) noexcept {  // NOLINT(bugprone-exception-escape): on purpose
    call();
}

// The factory's calls, counted: one that throws, or makes nothing, is a failure too.
template <class Counters>
struct CountedCalls {
    template <class Make>
    static decltype(auto) call(Counters& counters, Make&& make) {
        counters.add(Counted::factoryCalls);
        try {
            return std::forward<Make>(make)();
        } catch (...) {
            counters.add(Counted::factoryFailures);
            throw;
        }
    }

    template <class Make>
    static auto callFactory(Counters& counters, Make&& make) {
        auto made = call(counters, std::forward<Make>(make));
        if (!made) counters.add(Counted::factoryFailures);
        return made;
    }
};

// What a thread-safe table tells on releases and evictions when its cache keeps nothing:
// nothing; and it retains nothing.
struct NoKeeping {
    static constexpr bool retains = false;
    static constexpr bool admitsByFrequency = false;

    template <class Resource>
    static std::size_t weigh(const Resource& /*resource*/) noexcept {
        return 0;
    }
    template <class Key>
    static std::size_t admissionHash(const Key& /*key*/) noexcept {
        return 0;
    }
    template <class Key>
    static void died(const Key& /*key*/, RemovalCause /*cause*/) noexcept {}
    template <class Key, class Resource>
    static void evicted(const Key& /*key*/, const Resource& /*resource*/, RemovalCause /*cause*/) noexcept {}
    static RetentionLimits limits() noexcept { return RetentionLimits(0); }
};

// The retention set a Retention option asks for: none for NoRetention.
template <class Key, class Handle, class Setup, class Retention>
struct RetainedSetFor {
    using type = RetainedSet<Key, Handle, typename Setup::Hash, Setup::byHash,
                             Retention::EvictionPolicy::admitsByFrequency>;
};
template <class Key, class Handle, class Setup>
struct RetainedSetFor<Key, Handle, Setup, NoRetention> {
    struct None {};
    using type = None;
};

template <class Key, class Resource, class Setup>
class NoKeeper {
public:
    using Handle = typename Setup::Handles::template Shared<Resource>;
    using Result = Obtained<Handle, void>;

    explicit NoKeeper(typename Setup::Listener /*listener*/ = {}, RetentionLimits /*limits*/ = {}) {}

    NoKeeping keeping() const noexcept { return {}; }

    void hit() noexcept {}
    void hits(std::size_t /*count*/) noexcept {}
    void missed() noexcept {}
    void waited() noexcept {}
    // `make()` calls the factory.
    template <class Make>
    Result obtain(const Key& /*key*/, Make&& make) {
        Result obtained;
        obtained.handle = std::forward<Make>(make)();
        return obtained;
    }
    struct Readied {
        Result result;
        bool needsMaking = true;
    };
    Readied ready(const Key& /*key*/) noexcept { return {}; }
    Result adopt(const Key& /*key*/, Readied& /*readied*/, Handle made) noexcept {
        Result obtained;
        obtained.handle = std::move(made);
        return obtained;
    }
    template <class Bulk>
    decltype(auto) callBulk(Bulk&& bulk) {
        return std::forward<Bulk>(bulk)();
    }
    void bulkLeftOut() noexcept {}
    void published(Result& /*obtained*/) noexcept {}
    void revived() noexcept {}
    template <class Store>
    std::size_t retainedCount(const Store& /*store*/) const noexcept {
        return 0;
    }
    template <class Store>
    void close(Store& /*store*/) noexcept {}
};

template <class Key, class Resource, class Setup>
class ResourceKeeper {
    using Handles = typename Setup::Handles;
    using Listener = typename Setup::Listener;
    using Retention = typename Setup::Retention;

public:
    using Handle = typename Handles::template Shared<Resource>;

private:
    struct State;

    // Owns a resource in use, and its key, until the last holder of the cache's handle lets
    // go. Until the index has it (retainable), a release undoes the miss: a new resource dies,
    // a retained one goes back. The store's entry has expired or gone by then, so the
    // destructors that a kept resource's evictions run find the key retained or free.
    struct Holder {
        Holder(Key givenKey, const std::shared_ptr<State>& owner) : key(std::move(givenKey)), keeper(owner) {}
        // Cannot throw: the release and the evictions end the program on what they cannot
        // bear (see tell).
        ~Holder() {  // NOLINT(bugprone-exception-escape)
            if (!resource) return;
            const std::shared_ptr<State> pinned = keeper.lock();
            if (!pinned) return;
            if (pinned->leaveKey(key, resource, retainable)) pinned->evictOverBounds();
        }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        const Key key;
        const std::weak_ptr<State> keeper;
        Handle resource;
        bool retainable = false;
    };

public:
    using Result = Obtained<Handle, Holder>;

    explicit ResourceKeeper(Listener listener = Listener(), RetentionLimits limits = RetentionLimits())
        : state(std::make_shared<State>(std::move(listener), limits)) {}

    // The single-threaded stores are told nothing: the Holders see the releases.
    NoKeeping keeping() const noexcept { return {}; }

    void hit() noexcept { state->counters.add(Counted::hits); }
    void hits(std::size_t count) noexcept {
        for (std::size_t each = 0; each < count; ++each) hit();
    }
    void missed() noexcept { state->counters.add(Counted::misses); }
    void waited() noexcept { state->counters.add(Counted::waits); }

    // A miss, its key reserved: the retained resource if the set has it, or the factory's.
    // If anything throws, the set is as it was.
    // `make()` calls the factory.
    template <class Make>
    Result obtain(const Key& key, Make&& make) {
        Readied readied = ready(key);
        if (!readied.needsMaking) return std::move(readied.result);
        return adopt(key, readied, state->callFactory(std::forward<Make>(make)));
    }

    // A miss whose resource is made elsewhere (by a bulk factory), its key reserved: either
    // the result is had already (the retained resource, a refusal, or an eviction to await),
    // or the miss needs making, and the Holder for what is made is allocated, so that nothing
    // can fail once it is made.
    struct Readied {
        Result result;
        bool needsMaking = false;
        typename Handles::template Shared<Holder> holder;
    };
    Readied ready(const Key& key) {
        State& s = *state;
        Readied readied;
        if constexpr (Setup::retains || Setup::listens) {
            readied.holder = Handles::template make<Holder>(key, state);
            if constexpr (Setup::retains) {
                switch (takeRetained(key, *readied.holder)) {
                    case Retained::Taken::resource:
                        s.counters.add(Counted::misses);
                        readied.result = {Handle(readied.holder, readied.holder->resource.get()),
                                          readied.holder.get()};
                        return readied;
                    // Refused, as a get for a key being destroyed is: it is neither a hit nor
                    // a miss.
                    case Retained::Taken::busy:
                        return readied;
                    case Retained::Taken::absent:
                        break;
                }
            }
        }
        s.counters.add(Counted::misses);
        readied.needsMaking = true;
        return readied;
    }

    // What was made for a readied miss.
    Result adopt(const Key& key, Readied& readied, Handle made) {
        if constexpr (!Setup::retains && !Setup::listens) {
            return {std::move(made)};
        } else {
            Holder& holder = *readied.holder;
            holder.resource = std::move(made);
            if (!holder.resource) return {};
            tell([&] { state->listener.created(key); });
            return {Handle(readied.holder, holder.resource.get()), &holder};
        }
    }

    // A lookup that never calls the factory, its key reserved: the retained resource, or an
    // empty handle, at once, if the set has none or is destroying key's.
    Result obtainRetained(const Key& key) {
        state->counters.add(Counted::misses);
        if constexpr (Setup::retains) {
            const auto holder = Handles::template make<Holder>(key, state);
            if (takeRetained(key, *holder) == Retained::Taken::resource)
                return {Handle(holder, holder->resource.get()), holder.get()};
        }
        return {};
    }

    // Whether the set holds key's resource now (and is not destroying it).
    bool retains(const Key& key) const noexcept {
        if constexpr (Setup::retains) {
            return state->retained->holds(key);
        } else {
            return false;
        }
    }

    // The index has the resource: its release is a release from now on.
    void published(const Result& obtained) noexcept {
        if (obtained.holder != nullptr) obtained.holder->retainable = true;
    }

    CacheStatistics statistics() const { return state->counters.snapshot(); }

    template <class Store>
    void clearRetained(Store& /*store*/) noexcept {
        state->evictAll(RemovalCause::cleared);
    }

    // The new bounds hold from now on: what is over them is evicted at once, on this thread.
    template <class Store>
    void setRetentionLimits(Store& /*store*/, RetentionLimits limits) noexcept {
        if constexpr (Setup::retains) {
            state->retained->limit(limits);
            state->evictOverBounds();
        }
    }

    template <class Store>
    RetentionLimits retentionLimits(const Store& /*store*/) const noexcept {
        if constexpr (Setup::retains) {
            return state->retained->limits();
        } else {
            return RetentionLimits(0);
        }
    }

    template <class Store>
    std::size_t retainedCount(const Store& /*store*/) const noexcept {
        if constexpr (Setup::retains) {
            return state->retained->size();
        } else {
            return 0;
        }
    }

    template <class Store>
    std::size_t retainedWeight(const Store& /*store*/) const noexcept {
        if constexpr (Setup::retains) {
            return state->retained->weight();
        } else {
            return 0;
        }
    }

    // The cache is going: what it retains dies now, on this thread, and nothing more is kept.
    template <class Store>
    void close(Store& /*store*/) noexcept {
        if constexpr (Setup::retains) {
            state->retained->close();
            state->evictAll(RemovalCause::cacheEnded);
        }
    }

private:
    // Moves key's retained resource, if the set has it, into the Holder of the miss.
    auto takeRetained(const Key& key, Holder& holder) {
        State& s = *state;
        const auto taken = s.retained->take(key, holder.resource);
        if (taken == Retained::Taken::resource) {
            s.counters.add(Counted::retainedHits);
            holder.retainable = true;
        }
        return taken;
    }

    using Counters = std::conditional_t<Setup::counts, PlainCounters, NoCounters>;
    using Retained = typename RetainedSetFor<Key, Handle, Setup, Retention>::type;

    struct State {
        State(Listener givenListener, RetentionLimits limits) : listener(std::move(givenListener)) {
            if constexpr (Setup::retains) retained.emplace(limits);
        }

        template <class Make>
        Handle callFactory(Make&& make) {
            return CountedCalls<Counters>::callFactory(counters, std::forward<Make>(make));
        }

        // The last release of a resource in use, on the releasing thread: true if the set
        // keeps it (and the bounds are to be kept next), false once it has died. The weigher
        // and the listener must not throw; if they do, the program ends here.
        // NOLINTNEXTLINE(bugprone-exception-escape)
        bool leaveKey(const Key& key, Handle& resource, bool retainable) noexcept {
            if constexpr (Setup::retains) {
                if (retainable) {
                    const typename Retention::Weigher weigh{};
                    if (retained->keep(key, resource, weigh(*resource))) return true;
                }
            }
            resource.reset();
            tell([&] { tellDied(listener, key, RemovalCause::released); });
            return false;
        }

        void evictOverBounds() noexcept { evictWhile(false, RemovalCause::bounds); }
        void evictAll(RemovalCause cause) noexcept { evictWhile(true, cause); }

        void evictWhile(bool everything, RemovalCause cause) noexcept {
            if constexpr (Setup::retains) {
                while (auto victim = retained->evict(everything)) {
                    counters.add(Counted::evictions);
                    tell([&] { tellEvicted(listener, victim->key(), *victim->resource, cause); });
                    victim->resource.reset();
                    tell([&] { tellDied(listener, victim->key(), cause); });
                    retained->forget(*victim);
                }
            }
        }

        Counters counters;
        Listener listener;
        std::optional<Retained> retained;
    };

    std::shared_ptr<State> state;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RESOURCEKEEPER_HPP
