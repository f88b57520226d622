// TableKeeper: what a cache whose entries see their releases (ReclaimExpired, the thread-safe
// indexes) does beside its store when its options ask for it: counts (CountStatistics), tells a
// listener, and bounds what the entries retain (RetainReleased). RessourceCache calls it on
// gets; the store calls its Keeping on releases and evictions. Not for KeepExpired, whose
// entries see nothing: see ResourceKeeper.
//
// A released resource stays in its entry, retained (see EntryReclaimer and ReclaimingStore), so
// neither a miss nor a release allocates anything beside the factory and the store, and a
// release takes no lock but its key's stripe's. The keeper's state (counters and listener) is
// shared with the store: a resource released after its cache has gone, which finds the store
// alive still, tells nobody.
#ifndef REGISTRY_DETAIL_TABLEKEEPER_HPP
#define REGISTRY_DETAIL_TABLEKEEPER_HPP

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "registry/CacheStatistics.hpp"
#include "registry/RemovalCause.hpp"
#include "registry/RetentionLimits.hpp"
#include "registry/detail/NoCounters.hpp"
#include "registry/detail/OptionTraits.hpp"
#include "registry/detail/PlainCounters.hpp"
#include "registry/detail/ResourceKeeper.hpp"
#include "registry/detail/StripedCounters.hpp"

namespace registry::detail {

template <class Key, class Resource, class Setup>
class TableKeeper {
    using Handles = typename Setup::Handles;
    using Listener = typename Setup::Listener;
    using Retention = typename Setup::Retention;
    using Counters =
        std::conditional_t<!Setup::counts, NoCounters,
                           std::conditional_t<Setup::Locking::threadSafe, StripedCounters, PlainCounters>>;

    struct State {
        State(Listener givenListener, RetentionLimits bounds)
            : listener(std::move(givenListener)), limits(bounds) {}

        Counters counters;
        Listener listener;
        // The bounds the table's retention starts with.
        const RetentionLimits limits;
        // Once the cache has gone: releases tell nobody.
        std::atomic<bool> ended{false};
    };

public:
    using Handle = typename Handles::template Shared<Resource>;
    using Result = Obtained<Handle, void>;

    // What the table tells, shared with the keeper. The weigher and the listener must not
    // throw: they run in releases, and the program ends if they do.
    class Keeping {
    public:
        static constexpr bool retains = Setup::retains;
        static constexpr bool admitsByFrequency = AdmitsByFrequency<Retention>::value;

        explicit Keeping(std::shared_ptr<State> shared) noexcept : state(std::move(shared)) {}

        // NOLINTNEXTLINE(bugprone-exception-escape): see above
        static std::size_t weigh(const Resource& resource) noexcept {
            if constexpr (retains) {
                return typename Retention::Weigher{}(resource);
            } else {
                static_cast<void>(resource);
                return 0;
            }
        }

        void died(const Key& key, RemovalCause cause) const noexcept {
            if (state->ended.load(std::memory_order_relaxed)) return;
            tell([&] { tellDied(state->listener, key, cause); });
        }

        void evicted(const Key& key, const Resource& resource, RemovalCause cause) const noexcept {
            state->counters.add(Counted::evictions);
            if (state->ended.load(std::memory_order_relaxed)) return;
            tell([&] { tellEvicted(state->listener, key, resource, cause); });
        }

        RetentionLimits limits() const noexcept { return state->limits; }

        // What a store that does not hash its keys counts a key's uses by, for admission.
        static std::size_t admissionHash(const Key& key) {
            if constexpr (admitsByFrequency) {
                return typename Setup::Hash()(key);
            } else {
                static_cast<void>(key);
                return 0;
            }
        }

    private:
        std::shared_ptr<State> state;
    };

    explicit TableKeeper(Listener listener = Listener(), RetentionLimits limits = RetentionLimits())
        : state(std::make_shared<State>(std::move(listener), limits)) {}

    Keeping keeping() const noexcept { return Keeping(state); }

    void hit() noexcept { state->counters.add(Counted::hits); }
    void hits(std::size_t count) noexcept {
        for (std::size_t each = 0; each < count; ++each) hit();
    }
    void missed() noexcept { state->counters.add(Counted::misses); }
    void waited() noexcept { state->counters.add(Counted::waits); }
    // A miss that found its key's resource retained in its entry, and took it.
    void revived() noexcept {
        state->counters.add(Counted::misses);
        state->counters.add(Counted::retainedHits);
    }

    // A miss, its key reserved: the factory's resource. `make()` calls the factory.
    template <class Make>
    Result obtain(const Key& key, Make&& make) {
        state->counters.add(Counted::misses);
        return made(key, CountedCalls<Counters>::callFactory(state->counters, std::forward<Make>(make)));
    }

    // A miss whose resource a bulk factory makes, its key reserved: always to be made here.
    struct Readied {
        Result result;
        bool needsMaking = true;
    };
    Readied ready(const Key& /*key*/) noexcept {
        state->counters.add(Counted::misses);
        return {};
    }
    Result adopt(const Key& key, Readied& /*readied*/, Handle handle) { return made(key, std::move(handle)); }

    // A call of a bulk factory, counted as one factory call; a key it leaves out counts as a
    // failure.
    template <class Bulk>
    decltype(auto) callBulk(Bulk&& bulk) {
        return CountedCalls<Counters>::call(state->counters, std::forward<Bulk>(bulk));
    }
    void bulkLeftOut() noexcept { state->counters.add(Counted::factoryFailures); }

    // The store's claims meet an eviction as any death: refused on its thread (an asynchronous
    // get there too, at once), awaited on others.
    void published(const Result& /*obtained*/) noexcept {}

    CacheStatistics statistics() const { return state->counters.snapshot(); }

    template <class Store>
    void clearRetained(Store& store) noexcept {
        store.evictRetained(true, RemovalCause::cleared);
    }

    // The new bounds hold from now on: what is over them is evicted at once, on this thread.
    template <class Store>
    void setRetentionLimits(Store& store, RetentionLimits limits) noexcept {
        store.retention().limit(limits);
        store.evictRetained(false, RemovalCause::bounds);
    }

    template <class Store>
    RetentionLimits retentionLimits(const Store& store) const noexcept {
        return store.retention().limits();
    }

    template <class Store>
    std::size_t retainedCount(const Store& store) const noexcept {
        if constexpr (Setup::retains) {
            return store.retention().size();
        } else {
            return 0;
        }
    }

    template <class Store>
    std::size_t retainedWeight(const Store& store) const noexcept {
        return store.retention().weight();
    }

    // The cache is going: what its table retains dies now, on this thread; nothing more is
    // retained, and the listener hears nothing more.
    template <class Store>
    void close(Store& store) noexcept {
        if constexpr (Setup::retains) {
            store.retention().close();
            store.evictRetained(true, RemovalCause::cacheEnded);
        }
        state->ended.store(true, std::memory_order_relaxed);
    }

private:
    Result made(const Key& key, Handle handle) {
        if (handle) tell([&] { state->listener.created(key); });
        Result obtained;
        obtained.handle = std::move(handle);
        return obtained;
    }

    std::shared_ptr<State> state;
};

// The keeper a cache's options ask for: none if they keep nothing.
template <class Key, class Resource, class Setup>
using KeeperFor =
    std::conditional_t<!Setup::keepsAnything, NoKeeper<Key, Resource, Setup>,
                       std::conditional_t<Setup::entriesSeeReleases, TableKeeper<Key, Resource, Setup>,
                                          ResourceKeeper<Key, Resource, Setup>>>;

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_TABLEKEEPER_HPP
