// StripedStore: the entries of a thread-safe cache in a fixed set of stripes, each a hash
// table under a mutex of its own; the standard library is all it needs. It is not a general
// concurrent map: it serves RessourceCache's get, count and release.
//
// Any number of threads may get, count and release handles at once. What holds:
// - a key never has two live resources at one moment. A miss reserves the key with an entry
//   that other threads find and wait on; a dying resource keeps its entry, marked dying,
//   until its destructor has returned (or a retention set has it), and a get for that key
//   waits for that, then creates (or takes the retained one);
// - concurrent misses on one key run the factory once, and every one of them gets its
//   resource;
// - no lock is held while a factory or a resource's destructor runs, so misses on other
//   keys go on in parallel, and a factory may use other caches, or this one for other keys
//   (factories that wait on each other's keys in a cycle deadlock, as they would recurse
//   for ever on one thread);
// - a factory that throws gives the key back: the exception reaches its own caller, and each
//   waiter looks again, so that one of them runs the factory anew. An empty handle from the
//   factory is handed to its caller alone and is not recorded; waiters look again likewise;
// - on the very thread that is making or destroying a key's resource (its factory or its
//   destructor asking for that key, or whatever they call), get returns an empty handle at
//   once: the resource can not be had there, and waiting would wait for itself. A resource
//   that a retention set keeps is not destroyed: its entry goes before the evictions that
//   the release sets off run, and what they run may have the key (see PlainRelease).
//
// A key's hash chooses its stripe; every get, miss, wait and death locks that stripe's mutex
// alone, never two at once, so threads contend only for keys of one stripe. A hit is a lock,
// a lookup and the promotion of the entry's weak reference; it allocates nothing. A stripe's
// table is keyed by the full hash, so that a lookup compares the key only with keys of the
// very same hash, and growing a table calls none of the user's code.
//
// The table is shared with the deleters of live resources through a weak reference, so a
// resource that outlives its cache finds the table gone and touches nothing of it. A dropped
// entry is freed at once, by whoever drops it, after its stripe's lock is released.
#ifndef REGISTRY_DETAIL_STRIPEDSTORE_HPP
#define REGISTRY_DETAIL_STRIPEDSTORE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/config.hpp>
#include <boost/core/empty_value.hpp>

#include "registry/detail/BusyKey.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/LinePaddedAllocator.hpp"
#include "registry/detail/PlainRelease.hpp"
#include "registry/detail/VisibleResource.hpp"
#include "registry/detail/VisitRecords.hpp"

namespace registry::detail {

// `visitable`: whether visit() is offered, at the cost of a pointer in each entry and of a
// look at the threads' visits on each last release (see VisitRecords).
template <class Key, class Resource, class Hash, class Handles, bool visitable>
class StripedStore {
public:
    using Handle = typename Handles::template Shared<Resource>;
    // Any number of threads may use the store at once: nothing to check.
    struct Use {};

    // The table has a block of its own, apart from its shared count: the deleters of the
    // resources that outlive the cache keep only that count, and the table goes with the cache.
    StripedStore() : table(new Table) {}

    Use use() const { return {}; }

    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const std::size_t hash = table->hasher(key);
        Stripe& stripe = table->stripeFor(hash);
        const std::lock_guard<std::mutex> lock(stripe.mutex);
        const Entry* entry = stripe.lookup(hash, key);
        if (entry == nullptr || entry->state != State::live) return Handle();
        return entry->resource.lock();
    }

    // Calls visitor(resource) with the key's live resource, and says whether there was one.
    // Takes no handle: the visit names the entry in this thread's record of visits (see
    // VisitRecords) under the stripe's mutex, so that a last release on another thread meanwhile
    // waits for the visitor to return before the resource leaves its key. The visitor runs
    // with no lock held. Throws std::bad_alloc at a thread's first visit if its record
    // cannot be made.
    template <class Visitor>
    bool visit(const Key& key, Visitor& visitor) const {
        static_assert(visitable, "a visit needs a store made for visits");
        const std::size_t hash = table->hasher(key);
        Stripe& stripe = table->stripeFor(hash);
        VisitRecords::Scope visit;
        Resource* visited = nullptr;
        // Visits nested too deeply to be named hold a handle instead.
        Handle held;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            const Entry* entry = stripe.lookup(hash, key);
            if (entry == nullptr || entry->state != State::live) return false;
            if (visit.protect(entry)) {
                visited = entry->visible;
            } else {
                held = entry->resource.lock();
                if (!held) return false;
                visited = held.get();
            }
        }
        visitor(*visited);
        return true;
    }

    // Constant time: a counter that misses and deaths keep, not hits.
    int count() const { return table->live.load(std::memory_order_relaxed); }

    // The key's asynchronous reservation, if no load has begun on it and every waiter on it
    // has given up, leaves the key now: gets find it free, and the load, when its task runs,
    // finds nothing to do (see Claim::begin). The waiters that gave up go with it, destroyed
    // after the stripe's lock is released. Anything else on the key stays as it is.
    void withdraw(const Key& key) {
        const std::size_t hash = table->hasher(key);
        Stripe& stripe = table->stripeFor(hash);
        typename KeyWaiters<Handle>::Taken abandoned;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            Entry* const entry = stripe.lookup(hash, key);
            if (entry == nullptr || !entry->unbegun() || !stripe.awaiting.allAbandoned(entry)) return;
            entry->state = State::withdrawn;
            abandoned = stripe.awaiting.takeFor(entry);
        }
        stripe.changed.notify_all();
    }

    class Claim;

private:
    // withdrawn: a reservation that no lookup finds any more, left for its claim to remove.
    enum class State : unsigned char { making, live, dying, withdrawn };

    using Visible = VisibleResource<Resource, visitable>;

    // Every field but the key is guarded by the mutex of the entry's stripe.
    struct Entry : Visible {
        explicit Entry(Key copied) : Visible(), key(std::move(copied)) {}

        // An asynchronous reservation that no thread has begun to make yet.
        bool unbegun() const { return state == State::making && busyOn == std::thread::id(); }

        const Key key;
        State state = State::making;
        // Set once, as the state turns live, and never again.
        typename Handles::template Weak<Resource> resource;
        // The thread making or destroying the resource.
        std::thread::id busyOn = std::this_thread::get_id();
    };

    // The keys of one stripe share the hash's low bits, which chose the stripe: the table
    // spreads the others.
    static constexpr std::size_t stripeCount = 64;
    struct SpreadHash {
        std::size_t operator()(std::size_t hash) const noexcept { return hash / stripeCount; }
    };
    // Keyed by the key's hash; keys of one hash are told apart by operator==. Its nodes stay
    // where they are until erased, so a deleter may hold its entry's address.
    using Map = std::unordered_multimap<std::size_t, Entry, SpreadHash>;

    // One per cache line at least, so that threads on keys of different stripes share
    // nothing.
    struct alignas(64) Stripe {
        // Room for a few keys from the start, so that the first miss on a stripe need not
        // grow its table: a miss that fails later on leaves the table as it found it.
        Stripe() { entries.reserve(4); }

        // Under the mutex. The key's operator== runs here, with the stripe locked.
        Entry* lookup(std::size_t hash, const Key& key) {
            const auto range = entries.equal_range(hash);
            for (auto position = range.first; position != range.second; ++position) {
                Entry& entry = position->second;
                if (entry.state != State::withdrawn && entry.key == key) return &entry;
            }
            return nullptr;
        }

        // Under the mutex: the entry's node, taken out of the table, for the caller to free
        // once the mutex is released.
        typename Map::node_type take(std::size_t hash, const Entry* entry) {
            const auto range = entries.equal_range(hash);
            for (auto position = range.first; position != range.second; ++position)
                if (&position->second == entry) return entries.extract(position);
            return {};
        }

        std::mutex mutex;
        std::condition_variable changed;
        Map entries;
        KeyWaiters<Handle> awaiting;
    };

    struct Table {
        Stripe& stripeFor(std::size_t hash) { return stripes[hash % stripeCount]; }

        // The last handle of the entry's resource is gone. False if the entry was never
        // published: its claim gives the key back.
        bool beginDeath(Entry* entry, std::size_t hash) {
            const std::lock_guard<std::mutex> lock(stripeFor(hash).mutex);
            if (entry->state != State::live) return false;
            entry->busyOn = std::this_thread::get_id();
            entry->state = State::dying;
            live.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }

        // Takes the entry out of the table and wakes whoever waits on its key, the
        // asynchronous waiters with `outcome`; the key is destroyed after, with no lock held.
        void remove(Entry* entry, std::size_t hash, const KeyOutcome<Handle>& outcome) {
            Stripe& stripe = stripeFor(hash);
            typename Map::node_type taken;
            typename KeyWaiters<Handle>::Taken waiters;
            {
                const std::lock_guard<std::mutex> lock(stripe.mutex);
                taken = stripe.take(hash, entry);
                waiters = stripe.awaiting.takeFor(entry);
            }
            stripe.changed.notify_all();
            waiters.wake(outcome);
        }

        Stripe stripes[stripeCount];
        std::atomic<int> live{0};
        const Hash hasher{};
    };

    // Runs when the last handle of a resource goes: marks the entry dying, lets the resource
    // leave its key (it dies or is retained) with no lock held, removes the entry, and only
    // then lets go of the rest of the handle (see PlainRelease). Also runs, with the entry
    // never published, if wrapping the resource fails. An empty Release takes no room in the
    // control block that every resource has.
    template <class Release>
    class Reclaimer : private boost::empty_value<Release> {
    public:
        Reclaimer(const std::shared_ptr<Table>& owner, Entry* entry, std::size_t hashed, Handle resource,
                  Release release)
            : boost::empty_value<Release>(boost::empty_init_t(), release),
              table(owner),
              reclaimed(entry),
              hash(hashed),
              released(std::move(resource)) {}

        void operator()(Resource* /*released*/) {
            const std::shared_ptr<Table> alive = table.lock();
            const bool dying = alive && alive->beginDeath(reclaimed, hash);
            // A visit under way on another thread keeps the resource until it returns.
            if constexpr (visitable) {
                if (dying) VisitRecords::awaitVisitsOf(reclaimed);
            }
            this->get().leaveKey(released);
            if (dying) alive->remove(reclaimed, hash, KeyOutcome<Handle>::lookAgain());
            released.reset();
        }

    private:
        std::weak_ptr<Table> table;
        Entry* reclaimed;
        std::size_t hash;
        Handle released;
    };

    std::shared_ptr<Table> table;
};

// A miss on one key: either the key is reserved for this thread, which then makes the
// resource, or another thread's resource is found, or the key is busy on this very thread.
// Waits, with no lock held, while another thread makes or destroys the key's resource, unless
// told to give up: then it is neither ours nor found.
//
// An asynchronous claim never waits: while the key is busy elsewhere its waiter joins the
// key's asynchronous waiters instead. Its reservation belongs to no thread until begin(), so
// that it can be handed to the thread that makes the resource, and it keeps the table alive
// for as long as it lives, the cache's end included.
template <class Key, class Resource, class Hash, class Handles, bool visitable>
class StripedStore<Key, Resource, Hash, Handles, visitable>::Claim {
public:
    using Waiter = typename KeyWaiters<Handle>::Waiter;

    Claim(StripedStore& store, const Key& key, BusyKey busy = BusyKey::wait)
        : table(store.table), hash(table->hasher(key)), stripe(table->stripeFor(hash)) {
        std::unique_lock<std::mutex> lock(stripe.mutex);
        while (!settle(key, std::this_thread::get_id())) {
            if (busy == BusyKey::giveUp) return;
            waitedForOthers = true;
            stripe.changed.wait(lock);
        }
    }

    // Allocates the waiter's place before anything changes: throws std::bad_alloc, with
    // nothing reserved or joined, if it cannot.
    Claim(StripedStore& store, const Key& key, Waiter waiter)
        : owned(store.table), table(owned), hash(table->hasher(key)), stripe(table->stripeFor(hash)) {
        const KeyWaiter<Handle>* const asking = waiter.get();
        typename KeyWaiters<Handle>::Prepared prepared(std::move(waiter));
        const std::lock_guard<std::mutex> lock(stripe.mutex);
        // Settled, it has reserved the key, found its resource or met the key busy on this
        // thread; unsettled, it waits on another's work.
        const Entry* const waitedOn = settle(key, std::thread::id()) ? reserved : busyEntry;
        if (waitedOn == nullptr) return;
        stripe.awaiting.add(waitedOn, prepared);
        joinedOthers = reserved == nullptr;
        if (reserved != nullptr) ownWaiter = asking;
    }

    // A reservation left without a resource gives the key back to the waiters.
    ~Claim() {
        if (reserved != nullptr) table->remove(reserved, hash, givenBack);
    }

    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool isOurs() const { return reserved != nullptr; }
    // Whether another thread's making or destroying of the resource held this claim up.
    bool waited() const { return waitedForOthers; }
    // Whether an asynchronous claim's waiter waits on another's work on the key.
    bool joined() const { return joinedOthers; }

    // The resource that another thread made; empty if the key is busy on this thread.
    Handle found() const { return existing; }

    // An asynchronous reservation, on the thread about to make the resource: false, to give
    // the key back unmade, if every asynchronous waiter on it has given up. A withdrawn one
    // has no waiter left, and no lookup finds it to join it.
    bool begin() {
        const std::lock_guard<std::mutex> lock(stripe.mutex);
        if (stripe.awaiting.allAbandoned(reserved)) return false;
        reserved->busyOn = std::this_thread::get_id();
        return true;
    }

    // While an asynchronous reservation is being made: whether any of the key's
    // asynchronous waiters still wants it.
    bool stillWanted() {
        const std::lock_guard<std::mutex> lock(stripe.mutex);
        return !stripe.awaiting.allAbandoned(reserved);
    }

    // The making failed: the key's asynchronous waiters get `error` when it is given back.
    void fail(std::exception_ptr error) noexcept { givenBack = KeyOutcome<Handle>::failed(std::move(error)); }

    // `release` is how the deleter lets go of `created` once its last holder has gone. An
    // empty `created` is handed to the key's asynchronous waiters as it is given back.
    template <class Release = PlainRelease>
    Handle publish(const Handle& created, Release release = Release()) {
        if (!created) {
            givenBack = KeyOutcome<Handle>::made(created);
            return created;
        }
        Handle tracked(created.get(), Reclaimer<Release>(table, reserved, hash, created, release),
                       LinePaddedAllocator<Resource>());
        typename KeyWaiters<Handle>::Taken waiters;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            reserved->resource = tracked;
            if constexpr (visitable) reserved->visible = tracked.get();
            reserved->busyOn = std::thread::id();
            reserved->state = State::live;
            table->live.fetch_add(1, std::memory_order_relaxed);
            waiters = stripe.awaiting.takeFor(reserved);
        }
        stripe.changed.notify_all();
        reserved = nullptr;
        servedWaiters = waiters.wake(KeyOutcome<Handle>::made(tracked), ownWaiter);
        return tracked;
    }

    // How many asynchronous waiters publish() handed the resource to, besides the claim's own,
    // that had not given up.
    std::size_t served() const { return servedWaiters; }

private:
    // Under the stripe's mutex. True once settled; false to wait for a change to the key.
    // Reserving copies the key into a new node, for `owner`: if either throws, nothing is
    // reserved.
    bool settle(const Key& key, std::thread::id owner) {
        Entry* const entry = stripe.lookup(hash, key);
        if (entry == nullptr) {
            reserved = &stripe.entries.emplace(hash, key)->second;
            reserved->busyOn = owner;
            return true;
        }
        if (entry->state == State::live) {
            existing = entry->resource.lock();
            if (existing) return true;
        }
        // Made or dying: on another thread, wait for it; on this one, give up. A thread that
        // visits the dying resource gives up too: the death waits for its visit to end.
        busyEntry = entry;
        if constexpr (visitable) {
            if (VisitRecords::visitedHere(entry)) return true;
        }
        return entry->busyOn == std::this_thread::get_id();
    }

    // An asynchronous claim's own hold on the table; empty for the others.
    const std::shared_ptr<Table> owned;
    const std::shared_ptr<Table>& table;
    const std::size_t hash;
    Stripe& stripe;
    Entry* reserved = nullptr;
    const Entry* busyEntry = nullptr;
    Handle existing;
    KeyOutcome<Handle> givenBack = KeyOutcome<Handle>::lookAgain();
    std::size_t servedWaiters = 0;
    bool waitedForOthers = false;
    bool joinedOthers = false;
    // An asynchronous reservation's own waiter, which publish() does not count as served.
    const KeyWaiter<Handle>* ownWaiter = nullptr;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_STRIPEDSTORE_HPP
