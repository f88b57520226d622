// RessourceCache: a keyed registry of weak references that creates resources on demand.
// It shares a live resource with everyone who asks for its key; it never keeps one alive.
//
// Whoever calls get() owns the resource jointly with every other holder of a handle; the
// cache only remembers where a live one is. When the last handle goes the resource dies at
// once, and the next get() for that key runs the factory again.
//
// How the entries are kept and which handles are given out is chosen at compile time by
// the Options (see CacheOptions.hpp), and the defaults are the plain cache: a std::map of
// boost::weak_ptr whose expired entries stay until their key comes back. Unless the index is
// ConcurrentHashedIndex or StripedHashedIndex, a cache belongs to one thread at a time; debug
// builds stop the program when two threads are inside one such cache at once.
//
// With a thread-safe index it also gets without waiting: getAsync hands a miss to an executor
// of the caller's and completes a Pending (or a callback, or an Asio token: AsioGet.hpp), and
// getAll makes many keys with one call of a bulk factory (getAllAsync, on an executor too);
// one load runs per key whatever asks.
//
// visit() uses a live resource in place; with a thread-safe index and AllowVisits it takes no
// handle, so that readers of one popular resource on many threads share no written line.
//
// The options may also keep released resources warm (RetainReleased), count (CountStatistics)
// and tell a Listener. Its created(key) runs on the thread whose get called the factory, after
// the factory returned and before the resource is published; died(key, cause) on the releasing
// or evicting thread, after the resource's destructor returned; evicted(key, resource, cause)
// on the evicting thread, before it (see NoListener.hpp and RemovalCause.hpp). No lock of the
// cache is held for any of them: a listener may use this cache for other keys (for its own key
// it gets what its factory or destructor would get there: with a thread-safe index, an empty
// handle), and one that throws ends the program, as a destructor that throws would.
#ifndef REGISTRY_RESSOURCECACHE_HPP
#define REGISTRY_RESSOURCECACHE_HPP

#include <exception>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/config.hpp>

#include "registry/CacheOptions.hpp"
#include "registry/CacheStatistics.hpp"
#include "registry/KeyHash.hpp"
#include "registry/RetentionLimits.hpp"
#include "registry/StillWanted.hpp"
#include "registry/Version.hpp"
#include "registry/detail/BusyKey.hpp"
#include "registry/detail/FactoryAdoption.hpp"
#include "registry/detail/OptionTraits.hpp"
#include "registry/detail/TableKeeper.hpp"

namespace registry {

// Defined where the thread-safe indexes are (see AsyncGets.hpp): a single-threaded cache,
// such as the Windows program's, needs no thread library for them.
template <class Handle>
class Pending;

namespace detail {

template <class Cache>
class AsyncCore;
template <class Cache>
struct AsyncGets;
template <class Cache>
struct BatchGets;
template <class Cache>
struct AsyncBatches;

}  // namespace detail

template <class Key, class Resource, class Options = CacheOptions>
class RessourceCache {
    static_assert(detail::IsCacheOptions<Options>::value,
                  "registry::RessourceCache<Key, Resource, Options>: Options names an Index, a Lifetime and "
                  "Handles; derive it from registry::CacheOptions, as in struct MyOptions : "
                  "registry::CacheOptions { using Index = registry::HashedIndex; };");
    // Past a failed assertion, the defaults, so that the assertion is the only error.
    using Chosen = std::conditional_t<detail::IsCacheOptions<Options>::value, Options, CacheOptions>;
    using Index = typename Chosen::Index;
    using Lifetime = typename detail::ResolvedLifetime<Index, typename Chosen::Lifetime>::type;
    using Handles = typename Chosen::Handles;
    using KeyHasher = detail::KeyHasherOf<Index>;
    using ChosenRetention = typename detail::OptionOr<Chosen, detail::NamedRetention, NoRetention>::type;
    // FrequencyAdmitted counts keys by their hash. A hashed index has refused a key without
    // one already; past either refusal, no retention, so that it is the only error.
    static constexpr bool retentionHashes =
        !detail::AdmitsByFrequency<ChosenRetention>::value ||
        std::is_invocable_r<std::size_t, const typename KeyHasher::type&, const Key&>::value;
    static_assert(
        retentionHashes || KeyHasher::indexHashes,
        "registry::FrequencyAdmitted counts how often keys come back by their hash, and this key has "
        "none: give it a hash_value(const Key&) found by argument-dependent lookup, or specialise "
        "std::hash<Key>, or choose registry::LeastRecentlyReleased");
    using Retention = std::conditional_t<retentionHashes, ChosenRetention, NoRetention>;
    using Statistics = typename detail::OptionOr<Chosen, detail::NamedStatistics, NoStatistics>::type;
    using Visits = typename detail::OptionOr<Chosen, detail::NamedVisits, NoVisits>::type;

public:
    using key_type = Key;
    using Handle = typename Handles::template Shared<Resource>;
    using Factory = typename detail::FactoryAdoption<Key, Resource, Handles>::Factory;
    using Listener = typename detail::OptionOr<Chosen, detail::NamedListener, NoListener>::type;

    // The factory is called with the key on a miss and returns the new resource's handle,
    // or anything that converts to it, or the Resource itself by value, which the cache moves
    // into its entry (with ReclaimExpired or a thread-safe index, into the entry's own block,
    // so that a miss allocates one block). An empty factory (Factory(), a null function
    // pointer, an empty std::function) makes a cache that hands out empty handles and
    // records nothing. Allocates the store (and, with StdHandles, the factory); throws
    // what those allocations throw.
    template <class Callable,
              class = std::enable_if_t<!std::is_same<std::decay_t<Callable>, RessourceCache>::value>>
    explicit RessourceCache(Callable&& givenFactory, Listener listener = Listener())
        : keeper(std::move(listener)),
          entries(entriesFor(Adoption::template roomFor<Callable>(), keeper)),
          factory(Adoption::adopt(std::forward<Callable>(givenFactory))),
          async(asyncCore()) {}

    // With RetainReleased: at most `limits` of released resources are kept alive. Without
    // limits, RetentionLimits()'s.
    template <class Callable>
    RessourceCache(Callable&& givenFactory, RetentionLimits limits, Listener listener = Listener())
        : keeper(std::move(listener), limits),
          entries(entriesFor(Adoption::template roomFor<Callable>(), keeper)),
          factory(Adoption::adopt(std::forward<Callable>(givenFactory))),
          async(asyncCore()) {
        static_assert(retains,
                      "registry::RessourceCache: RetentionLimits bound a retention set, and this cache has "
                      "none: name registry::RetainReleased<> as its options' Retention");
    }

    // Waits for the asynchronous loads whose factories are running; those still queued fail
    // with LoadNotRun when their executor runs them (cacheEnded) or drops them
    // (executorDropped), and so do the asynchronous gets that would look again. Then destroys the retained
    // resources, on this thread, then releases the factory, then the entries; resources alive elsewhere live
    // on, and may be released after the cache has gone, on any thread (no listener hears of
    // it). No get, batch, count or asynchronous get may be starting on the cache meanwhile,
    // whatever its index, nor may a factory of its own destroy it. Linear in the number of
    // entries.
    ~RessourceCache() {
        if constexpr (threadSafe) {
            if (async) async->close();
        }
        keeper.close(entries);
    }

    RessourceCache(const RessourceCache&) = delete;
    RessourceCache& operator=(const RessourceCache&) = delete;

    // The live resource for `key`, or a new one from the factory when there is none.
    // If the factory or the bookkeeping throws, the exception propagates and the cache
    // is as it was before the call.
    //
    // Cost of a hit: one lookup (O(log n) key comparisons for OrderedIndex, O(1) expected
    // for the hashed ones) and the promotion of a weak reference; no allocation. A miss adds
    // the factory and one entry's allocation. Thread safety: that of the index. With
    // ConcurrentHashedIndex or StripedHashedIndex any number of threads may call it at once
    // (a hit takes no lock, or its key's stripe's alone), and concurrent misses on one key
    // run the factory once.
    //
    // A hit must cost what a bare find and lock cost, and a call that the compiler declines
    // to inline costs about a tenth more: so the hit is forced inline and the miss, which
    // allocates anyway, is kept out of line.
    BOOST_FORCEINLINE Handle get(const Key& key) {
        [[maybe_unused]] const typename Entries::Use inUse = entries.use();
        // One handle, returned on every path, so that a hit costs a find and a lock and
        // nothing more. The find yields an empty handle for an absent or expired key, and what
        // it learnt of the key (its hash) for the miss's claim.
        typename Entries::Lookup lookup;
        Handle resource = entries.find(key, lookup);
        if (resource) {
            keeper.hit();
        } else if (factory) {
            resource = create(key, lookup);
        }
        return resource;
    }

    // The live or retained resource for `key`, or an empty handle: never the factory, and
    // never a wait. A retained resource found is in use again, as a get would have made it.
    // An empty handle, too, where a get would wait or be refused: while another thread (or
    // this one) makes or destroys key's resource, or evicts it from the retention set. Counts
    // a hit for a live resource, and a miss otherwise (with a retained hit for a retained
    // one). Thread safety: that of get. May throw std::bad_alloc on the way to a retained
    // resource, and the cache is then as it was.
    Handle getIfPresent(const Key& key) {
        [[maybe_unused]] const typename Entries::Use inUse = entries.use();
        typename Entries::Lookup lookup;
        Handle resource = entries.find(key, lookup);
        if (resource) {
            keeper.hit();
            return resource;
        }
        if (!factory) return resource;
        if constexpr (retains) {
            if (retainsNow(key)) return takeRetained(key, lookup);
        }
        keeper.missed();
        return resource;
    }

    // Calls `visitor(resource)` with the live resource for `key` (as Resource&) and returns
    // true, or returns false if there is none: never the factory, never a wait, and never a
    // retained resource (a get takes that one back). Where a get would wait or be refused,
    // false too. Counts a hit or a miss, as getIfPresent does. What the visitor returns is
    // ignored; what it throws propagates, and the cache is as if it had returned.
    //
    // With a thread-safe index, whose options must then name AllowVisits, it takes no handle,
    // so visits of one resource on many threads write nothing that another visit writes. The
    // resource lives until the visitor returns: a last release on another thread meanwhile
    // waits for it before the resource dies (or is retained), and a get of the key meanwhile
    // waits for that death, as for any. So the visitor should be short, and must not wait for
    // a thread that may be letting go of the visited resource; and since any last release
    // waits so, two visitors that each let go of the last handle of what the other visits
    // wait for each other. It may use the cache: for its own key, a get finds the resource it
    // visits, or, if its last handle went meanwhile on another thread, an empty handle at once
    // (the death waits for the visit). A visitor that lets go of the last handle of the
    // resource it visits ends it there and then, as outside a visit, and must not touch it
    // after. A single-threaded index holds a handle for the visit's length instead. Throws
    // std::bad_alloc, having called nothing, if a thread's first visit cannot allocate its
    // record of visits.
    template <class Visitor>
    bool visit(const Key& key, Visitor&& visitor) {
        static_assert(std::is_invocable<Visitor&, Resource&>::value,
                      "registry::RessourceCache::visit(): the visitor is called with the resource, as "
                      "Resource&");
        [[maybe_unused]] const typename Entries::Use inUse = entries.use();
        bool visited = false;
        if constexpr (threadSafe) {
            static_assert(Visits::allowed,
                          "registry::RessourceCache::visit() on a thread-safe index needs the entries "
                          "made for visits: name registry::AllowVisits as its options' Visits");
            if constexpr (Visits::allowed) {
                auto counted = [&](Resource& resource) {
                    keeper.hit();
                    visitor(resource);
                };
                visited = entries.visit(key, counted);
            }
        } else {
            const Handle resource = entries.find(key);
            if (resource) {
                keeper.hit();
                visited = true;
                visitor(*resource);
            }
        }
        if (!visited && factory) keeper.missed();
        return visited;
    }

    // The resource for `key`, without waiting for it: a live one at once, allocating nothing,
    // and a retained one at once too; otherwise a Pending that its load completes. The load
    // (the factory) runs on `executor`, never in this call: a callable that takes a LoadTask and
    // runs it later, on a thread of its choosing (or an Asio executor, with
    // <registry/AsioGet.hpp>). One load runs per key at a time, whoever started it: this get
    // joins one under way, of either kind, and a get meanwhile waits for this one's.
    //
    // What completes it: the resource; an empty handle, where get would return one (the
    // factory made nothing, or the key's own factory or destructor asks, on its thread); the
    // factory's exception, for every asynchronous waiter of that load; LoadNotRun, if the
    // executor drops the task unrun or the cache ends first. Giving the Pending up before the
    // factory starts spares the factory, if every waiter of the load gives up; see Pending.
    // Throws std::bad_alloc, having changed nothing, if it cannot allocate its waiter; what
    // fails later reaches the Pending. Thread-safe indexes only.
    template <class Executor>
    BOOST_FORCEINLINE auto getAsync(const Key& key, const Executor& executor) {
        if constexpr (asyncAllowed()) {
            Handle resource = entries.find(key);
            if (resource) {
                keeper.hit();
                return Pending<Handle>(std::move(resource));
            }
            if (!factory) return Pending<Handle>(std::move(resource));
            return detail::AsyncGets<RessourceCache>::startPending(*this, key, executor);
        }
    }

    // As above, but calls `onDone(std::exception_ptr error, Handle resource)` once, on the
    // thread that completes the get: in this call, for a hit or an empty factory; otherwise on
    // the thread whose load, release or executor ends the wait. It must not throw (the
    // program ends if it does) and should be short: it runs where a resource was just
    // published. <registry/AsioGet.hpp> offers Asio's completion tokens instead.
    template <class Executor, class Callback>
    void getAsync(const Key& key, const Executor& executor, Callback&& onDone) {
        if constexpr (asyncAllowed()) {
            static_assert(std::is_invocable<std::decay_t<Callback>&, std::exception_ptr, Handle>::value,
                          "registry::RessourceCache::getAsync(): the callback is called with a "
                          "std::exception_ptr and the Handle");
            using Gets = detail::AsyncGets<RessourceCache>;
            Gets::callbackGet(*this, key, executor, std::forward<Callback>(onDone),
                              typename Gets::NoCancellation());
        }
    }

    // The resources for `keys`, in their order, made by one call of `bulk` for every key that
    // needs making: bulk(const std::vector<Key>& needed) returns the handles in the order of
    // `needed` (a std::vector<Handle>, or a range of what converts to Handle); one it leaves
    // out, empty or past its end, gets an empty handle. Hits are served at once; a key that
    // another get of any kind is making is joined, not made again; a key asked for twice is
    // made once (if `bulk` leaves it out, its later places get what a get would). The keys stay reserved
    // while `bulk` runs, and nothing else is waited for meanwhile: joined keys are waited for after. A joined
    // key whose load fails is made by the cache's factory, as a get would. If `bulk` throws, the exception
    // reaches the caller (and the asynchronous waiters of the keys it was making) with no key left reserved.
    // Thread-safe indexes only.
    template <class Keys, class Bulk>
    std::vector<Handle> getAll(const Keys& keys, Bulk&& bulk) {
        if constexpr (asyncAllowed()) {
            // The batch points at its keys while it runs. A range that makes its elements as
            // it is read (by value, or of another type that converts to Key) has no keys to
            // point at, so they are made once, here, to live as long as the batch.
            using Element = decltype(*std::begin(keys));
            if constexpr (std::is_lvalue_reference<Element>::value &&
                          std::is_same<std::remove_cv_t<std::remove_reference_t<Element>>, Key>::value) {
                return detail::BatchGets<RessourceCache>::gather(*this, keys, std::forward<Bulk>(bulk));
            } else {
                const std::vector<Key> made(std::begin(keys), std::end(keys));
                return detail::BatchGets<RessourceCache>::gather(*this, made, std::forward<Bulk>(bulk));
            }
        } else {
            return {};
        }
    }

    // The resources for `keys`, as getAll makes them, without waiting: a Pending of the
    // handles, in the order of `keys`. Hits are had at once, and so is a batch of hits alone;
    // the missing keys are reserved in this call, and `bulk` makes them in one call on
    // `executor` (a callable that takes a LoadTask, or an Asio executor with
    // <registry/AsioGet.hpp>), never in this call. A key that another get of any kind is
    // making is joined, and gets that load's outcome, as an asynchronous get does: its
    // exception too; gets of the reserved keys meanwhile join the batch. The first exception
    // (of `bulk`, of a joined load, or LoadNotRun) completes the batch, and reaches the
    // asynchronous waiters of the keys `bulk` was making. Giving the Pending up before `bulk`
    // has started frees every key it reserved that nobody else waits for at once, and `bulk`
    // runs only for keys that another get still wants (or not at all). Throws std::bad_alloc
    // if it cannot start; what fails later reaches the Pending. Thread-safe indexes only.
    template <class Keys, class Bulk, class Executor>
    auto getAllAsync(const Keys& keys, Bulk&& bulk, const Executor& executor) {
        if constexpr (asyncAllowed())
            return detail::AsyncBatches<RessourceCache>::startPending(*this, keys, std::forward<Bulk>(bulk),
                                                                      executor);
    }

    // As above, but calls `onDone(std::exception_ptr error, std::vector<Handle> resources)`
    // once, on the thread that completes the batch: in this call if it completes here. It must
    // not throw (the program ends if it does), as getAsync's callback.
    template <class Keys, class Bulk, class Executor, class Callback>
    void getAllAsync(const Keys& keys, Bulk&& bulk, const Executor& executor, Callback&& onDone) {
        if constexpr (asyncAllowed()) {
            static_assert(
                std::is_invocable<std::decay_t<Callback>&, std::exception_ptr, std::vector<Handle>>::value,
                "registry::RessourceCache::getAllAsync(): the callback is called with a std::exception_ptr "
                "and a std::vector of the Handle");
            detail::AsyncBatches<RessourceCache>::startCallback(*this, keys, std::forward<Bulk>(bulk),
                                                                executor, std::forward<Callback>(onDone));
        }
    }

    // How many resources obtained through this cache are alive now, the retained ones
    // included. Linear in the number of keys ever asked for with KeepExpired, constant with
    // ReclaimExpired. With either thread-safe index it may be called from any thread; it then
    // reads counters that misses, deaths and the retention set keep, exact whenever no get or
    // release is under way.
    int count() const {
        [[maybe_unused]] const typename Entries::Use inUse = entries.use();
        return entries.count() + static_cast<int>(keeper.retainedCount(entries));
    }

    // With CountStatistics: what the cache has done so far. Each count is exact once the calls
    // it counts have returned; one taken while other threads use the cache may count one
    // call's miss and not yet its factory call. With a thread-safe index any thread may call
    // it; otherwise it belongs to the cache's thread, as get does.
    CacheStatistics statistics() const {
        static_assert(counts,
                      "registry::RessourceCache::statistics(): this cache counts nothing: name "
                      "registry::CountStatistics as its options' Statistics");
        if constexpr (counts)
            return keeper.statistics();
        else
            return {};
    }

    // With RetainReleased: lets go of every retained resource now, on this thread, as
    // evictions; those nobody else holds die, their destructors run under no lock of the
    // cache. Thread safety: that of get.
    void clearRetained() {
        static_assert(retains,
                      "registry::RessourceCache::clearRetained(): this cache retains nothing: name "
                      "registry::RetainReleased<> as its options' Retention");
        if constexpr (retains) keeper.clearRetained(entries);
    }

    // With RetainReleased: how many released resources the cache keeps alive now, and what
    // they weigh together by the retention's Weigher.
    std::size_t retainedCount() const {
        static_assert(retains,
                      "registry::RessourceCache::retainedCount(): this cache retains nothing: name "
                      "registry::RetainReleased<> as its options' Retention");
        return keeper.retainedCount(entries);
    }
    std::size_t retainedWeight() const {
        static_assert(retains,
                      "registry::RessourceCache::retainedWeight(): this cache retains nothing: name "
                      "registry::RetainReleased<> as its options' Retention");
        if constexpr (retains)
            return keeper.retainedWeight(entries);
        else
            return 0;
    }

    // With RetainReleased: new bounds for the retention set, from now on. What is over them
    // is evicted at once, on this thread, oldest release first, as the bounds push it out;
    // those nobody else holds die here, under no lock of the cache. Thread safety: that of get.
    void setRetentionLimits(RetentionLimits limits) {
        static_assert(retains,
                      "registry::RessourceCache::setRetentionLimits(): this cache retains nothing: name "
                      "registry::RetainReleased<> as its options' Retention");
        if constexpr (retains) keeper.setRetentionLimits(entries, limits);
    }

    // With RetainReleased: the bounds of the retention set now.
    RetentionLimits retentionLimits() const {
        static_assert(retains,
                      "registry::RessourceCache::retentionLimits(): this cache retains nothing: name "
                      "registry::RetainReleased<> as its options' Retention");
        if constexpr (retains)
            return keeper.retentionLimits(entries);
        else
            return RetentionLimits(0);
    }

private:
    using KeeperSetup = detail::KeeperSetup<Handles, typename Index::Locking, typename KeyHasher::type,
                                            KeyHasher::indexHashes, Retention, Statistics, Listener,
                                            Lifetime::entriesSeeReleases>;
    using Keeper = detail::KeeperFor<Key, Resource, KeeperSetup>;
    using Keeping = decltype(std::declval<const Keeper&>().keeping());
    using Entries =
        typename Index::template StoreFor<Key, Resource, Lifetime, Handles, Visits, Keeping>::type;
    using AsyncCore = detail::AsyncCore<RessourceCache>;
    friend AsyncCore;
    friend detail::AsyncGets<RessourceCache>;
    friend detail::BatchGets<RessourceCache>;
    friend detail::AsyncBatches<RessourceCache>;
    static constexpr bool retains = KeeperSetup::retains;
    static constexpr bool counts = KeeperSetup::counts;
    using Adoption = detail::FactoryAdoption<Key, Resource, Handles>;

    // The miss. The claim reserves the key: alone on one thread it always succeeds; in a
    // thread-safe cache it may find that another thread made the resource meanwhile, and then
    // hands that one out instead, or take the key's retained resource. A claim left without a
    // resource, because the factory threw, gives the key back. The keeper gives the retained
    // resource (on one thread), or the factory's.
    //
    // Its caller waits for what the factory makes: whatever load this thread may be running
    // for another key, stillWanted() in the factory is true.
    BOOST_NOINLINE Handle create(const Key& key, const typename Entries::Lookup& lookup) {
        const detail::RunningLoadScope blocking;
        typename Entries::Claim claim(entries, key, lookup, detail::BusyKey::wait,
                                      detail::WaitNotice{&countWait, &keeper});
        if (!claim.isOurs()) {
            Handle found = claim.found();
            if (found) keeper.hit();
            return found;
        }
        if constexpr (threadSafe) {
            // The key's asynchronous waiters get what its own caller gets.
            try {
                return makeFor(key, claim);
            } catch (...) {
                claim.fail(std::current_exception());
                throw;
            }
        } else {
            return makeFor(key, claim);
        }
    }

    // A claim that took its key's retained resource out of the entry publishes it, calling no
    // factory.
    Handle makeFor(const Key& key, typename Entries::Claim& claim) {
        if constexpr (entriesKeep) {
            if (claim.revives()) return publishRevived(claim);
        }
        typename Keeper::Result obtained = keeper.obtain(key, [&] { return factory(key, claim.place()); });
        Handle resource = claim.publish(obtained.handle);
        keeper.published(obtained);
        keeper.hits(servedBy(claim));
        return resource;
    }

    Handle publishRevived(typename Entries::Claim& claim) {
        keeper.revived();
        Handle published = claim.publish(claim.takeRevived());
        keeper.hits(servedBy(claim));
        return published;
    }

    // A wait on another thread's work on the key counts as it begins.
    static void countWait(void* counting) { static_cast<Keeper*>(counting)->waited(); }

    // Whether key's resource is retained now (and not being evicted).
    bool retainsNow(const Key& key) const {
        if constexpr (entriesKeep)
            return entries.retains(key);
        else
            return keeper.retains(key);
    }

    // getIfPresent's way to a retained resource: as a miss, but the claim gives up on a key
    // that another thread is making or destroying, evicting included.
    BOOST_NOINLINE Handle takeRetained(const Key& key, const typename Entries::Lookup& lookup) {
        typename Entries::Claim claim(entries, key, lookup, detail::BusyKey::giveUp);
        if (!claim.isOurs()) {
            Handle found = claim.found();
            if (found)
                keeper.hit();
            else
                keeper.missed();
            return found;
        }
        if constexpr (entriesKeep) {
            if (claim.revives()) return publishRevived(claim);
            // Evicted or taken meanwhile: the reservation goes back unused.
            keeper.missed();
            return Handle();
        } else {
            typename Keeper::Result obtained = keeper.obtainRetained(key);
            Handle published = claim.publish(obtained.handle);
            keeper.published(obtained);
            return published;
        }
    }

    static constexpr bool threadSafe = Index::Locking::threadSafe;
    // Whether the store's entries keep what is retained, or the keeper's set does.
    static constexpr bool entriesKeep = Lifetime::entriesSeeReleases;

    // The asynchronous gets that a publication served, each a hit: none on one thread.
    static std::size_t servedBy(const typename Entries::Claim& claim) noexcept {
        if constexpr (threadSafe)
            return claim.served();
        else
            return 0;
    }

    // Asynchronous and batch gets wait on a key's work without blocking, which only the
    // thread-safe stores can tell them of. One message for every such call.
    static constexpr bool asyncAllowed() {
        static_assert(
            threadSafe,
            "registry::RessourceCache: asynchronous and batch gets need a thread-safe index: name "
            "registry::ConcurrentHashedIndex or registry::StripedHashedIndex as its options' Index");
        return threadSafe;
    }

    // A single-threaded cache has no asynchronous gets to reach it.
    struct NoAsyncCore {};
    using AsyncLink = std::conditional_t<threadSafe, std::shared_ptr<AsyncCore>, NoAsyncCore>;

    AsyncLink asyncCore() {
        if constexpr (threadSafe)
            return std::make_shared<AsyncCore>(*this);
        else
            return {};
    }

    // The store a cache's options ask for; one whose entries see their releases is told what
    // the keeper keeps.
    static Entries entriesFor(std::size_t resourceRoom, const Keeper& keeping) {
        if constexpr (entriesKeep)
            return Entries(resourceRoom, keeping.keeping());
        else
            return Entries(resourceRoom);
    }

    // Declared in this order so that destruction releases the factory, then the entries, then
    // the keeper, whose retained resources the destructor has let go already; the keeper comes
    // first so that the entries of a thread-safe store can be told of it.
    Keeper keeper;
    Entries entries;
    typename Adoption::Maker factory;
    // What the asynchronous gets reach the cache through: closed first as it ends.
    AsyncLink async;
};

}  // namespace registry

#endif  // REGISTRY_RESSOURCECACHE_HPP
