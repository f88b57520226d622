// ConcurrentStore: the entries of a thread-safe cache, in a hash table of its own whose
// readers take no lock, protected by userspace RCU ("bulletproof" flavour, so threads need no
// registration). It is not a general concurrent map: it serves RessourceCache's get, count
// and release.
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
// A hit takes no lock and writes nothing shared with other keys: an RCU read section (a
// counter of the calling thread's), a walk of one bucket's chain, and the promotion of the
// entry's weak reference (the resource's own reference count). Misses, waits and deaths lock
// one of a fixed set of mutexes, chosen by the key's hash; never two at once. Growing the
// bucket array locks them all, with no other lock of the store held.
//
// The table is shared with the deleters of live resources through a weak reference, so a
// resource that outlives its cache finds the table gone and touches nothing of it. A dropped
// entry is freed after a grace period, with the others of its batch (see DroppedEntries).
#ifndef REGISTRY_DETAIL_CONCURRENTSTORE_HPP
#define REGISTRY_DETAIL_CONCURRENTSTORE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// A program whose licence allows liburcu's inline functions may define _LGPL_SOURCE before
// this header, and its read sections are inlined; the library never defines it.
#include <urcu-bp.h>

#include <boost/config.hpp>
#include <boost/core/empty_value.hpp>

#include "registry/detail/BusyKey.hpp"
#include "registry/detail/DroppedEntries.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/LinePaddedAllocator.hpp"
#include "registry/detail/PlainRelease.hpp"
#include "registry/detail/TableRegistry.hpp"
#include "registry/detail/ThreadSanitizerRcu.hpp"
#include "registry/detail/VisibleResource.hpp"
#include "registry/detail/VisitRecords.hpp"

namespace registry::detail {

// `visitable`: whether visit() is offered, at the cost of a pointer in each entry and of a
// look at the threads' visits on each last release (see VisitRecords).
template <class Key, class Resource, class Hash, class Handles, bool visitable>
class ConcurrentStore {
public:
    using Handle = typename Handles::template Shared<Resource>;
    // Any number of threads may use the store at once: nothing to check.
    struct Use {};

    // Not make_shared: the deleters of resources that outlive the cache hold the table's
    // count, and a table in the same block would stay allocated with it, stripes and all.
    ConcurrentStore() : table(new Table) { TableRegistry::join(table); }

    Use use() const { return {}; }

    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const std::size_t hash = table->hasher(key);
        const ReadSection section;
        const Entry* entry = table->lookup(hash, key);
        if (entry == nullptr || entry->state.load(std::memory_order_acquire) != State::live) return Handle();
        return entry->resource.lock();
    }

    // Calls visitor(resource) with the key's live resource, and says whether there was one.
    // Takes no handle: the visit names the entry in this thread's record of visits (see
    // VisitRecords), then checks in a total order with the releases that it is still live, so that
    // a last release on another thread meanwhile waits for the visitor to return before the
    // resource leaves its key. The visitor runs outside any read section and with no lock
    // held. Throws std::bad_alloc at a thread's first visit if its record cannot be made.
    template <class Visitor>
    bool visit(const Key& key, Visitor& visitor) const {
        static_assert(visitable, "a visit needs a store made for visits");
        const std::size_t hash = table->hasher(key);
        VisitRecords::Scope visit;
        Resource* visited = nullptr;
        // Visits nested too deeply to be named hold a handle instead.
        Handle held;
        {
            const ReadSection section;
            const Entry* const entry = table->lookup(hash, key);
            if (entry == nullptr) return false;
            if (visit.protect(entry)) {
                if (entry->state.load(std::memory_order_seq_cst) != State::live) return false;
                visited = entry->visible;
            } else {
                if (entry->state.load(std::memory_order_acquire) != State::live) return false;
                held = entry->resource.lock();
                if (!held) return false;
                visited = held.get();
            }
        }
        visitor(*visited);
        return true;
    }

    // Constant time: a counter that misses and deaths keep, not hits.
    int count() const { return table->counts.live.load(std::memory_order_relaxed); }

    // The key's asynchronous reservation, if no load has begun on it and every waiter on it
    // has given up, leaves the key now: taken out of its chain, so that gets find the key
    // free, and left for its claim to retire, whose load, when its task runs, finds nothing
    // to do (see Claim::begin). The waiters that gave up go with it, destroyed after the
    // stripe's lock is released. Anything else on the key stays as it is.
    void withdraw(const Key& key) {
        const std::size_t hash = table->hasher(key);
        Stripe& stripe = table->stripeFor(hash);
        typename KeyWaiters<Handle>::Taken abandoned;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            Entry* entry = nullptr;
            {
                const ReadSection section;
                entry = table->lookup(hash, key);
            }
            if (entry == nullptr || !entry->unbegun() || !stripe.awaiting.allAbandoned(entry)) return;
            table->unlink(entry);
            entry->state.store(State::withdrawn, std::memory_order_relaxed);
            abandoned = stripe.awaiting.takeFor(entry);
        }
        stripe.changed.notify_all();
    }

    class Claim;

private:
    // withdrawn: a reservation out of its chain already, left for its claim to retire.
    enum class State : unsigned char { making, live, dying, withdrawn };

    struct Entry;
    using Link = std::atomic<Entry*>;

    // Before the fields that a lookup reads, so that a visit finds it on their line.
    using Visible = VisibleResource<Resource, visitable>;

    // What a lookup reads comes first: the hash and the links of every entry it passes, then
    // the state, the weak reference and the key of the one it finds.
    struct Fields : Visible {
        Fields(std::size_t hashed, Key copied) : Visible(), hash(hashed), key(std::move(copied)) {}

        const std::size_t hash;
        // One link per generation of the bucket array: a growth threads the entries anew
        // through the link that the array before last used, while readers of the last one
        // still walk theirs. Written under the entry's stripe mutex.
        Link links[2] = {};
        std::atomic<State> state{State::making};
        // Once the entry is dropped and the newest of its batch.
        std::atomic<Retirement> retirement{Retirement::waiting};
        // Set once, before the state turns live, and never again.
        typename Handles::template Weak<Resource> resource;
        const Key key;
        // The thread making or destroying the resource; guarded by the key's mutex.
        std::thread::id busyOn;
        // Once the entry is dropped: the one dropped before it in its batch.
        Entry* droppedBefore = nullptr;

        // Under the key's mutex: an asynchronous reservation that no thread has begun to make.
        bool unbegun() const {
            return state.load(std::memory_order_relaxed) == State::making && busyOn == std::thread::id();
        }
    };

    // Not aligned to a cache line: at 65536 ImageKey entries, the smaller heap of unaligned
    // ones made hits faster (fewer pages to translate) than entries each starting a line.
    struct Entry : Fields, rcu_head {
        Entry(std::size_t hashed, Key copied) : Fields(hashed, std::move(copied)), rcu_head() {}
    };
    using Dropped = DroppedEntries<Entry>;

    // A power of two of chains, each the entries whose hash ends in the bucket's index.
    // Never fewer buckets than stripes: the entries of one chain then all belong to one
    // stripe, whose mutex guards the chain's links. An array that a growth replaced is freed
    // after a grace period, as an entry is.
    struct Buckets : rcu_head {
        Buckets(std::size_t count, int generationLink)
            : rcu_head(), mask(count - 1), link(generationLink), heads(new Link[count]()) {}

        static void free(rcu_head* head) {
            tellSanitizerGracePeriodOver();
            delete static_cast<Buckets*>(head);
        }

        Link& headFor(std::size_t hash) const { return heads[hash & mask]; }
        std::size_t size() const { return mask + 1; }

        const std::size_t mask;
        // Which of the entries' links the chains of this array run through.
        const int link;
        const std::unique_ptr<Link[]> heads;
    };

    // Readers may hold an entry until their section ends; an entry dropped from the table is
    // freed only after every section that began before has ended.
    class ReadSection {
    public:
        ReadSection() { rcu_read_lock(); }
        ~ReadSection() {
            tellSanitizerSectionEnds();
            rcu_read_unlock();
        }
        ReadSection(const ReadSection&) = delete;
        ReadSection& operator=(const ReadSection&) = delete;
    };

    // One per cache line, so that misses on keys of different stripes share nothing.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::condition_variable changed;
        Dropped dropped;
        KeyWaiters<Handle> awaiting;
    };

    // What misses and deaths write, on a line apart from what every hit reads.
    struct alignas(64) Counts {
        std::atomic<int> live{0};
        // Entries in the table, reservations and dying ones included: what the load is.
        std::atomic<std::size_t> entries{0};
    };

    struct Table final : TableRegistry::Member {
        static constexpr std::size_t stripeCount = 64;
        static constexpr std::size_t initialBuckets = stripeCount;

        Table() : TableRegistry::Member(&handOverDroppedOf), current(new Buckets(initialBuckets, 0)) {}

        // Runs when the cache has gone and no deleter is at work, so nobody reads the table
        // any more, nor frees a batch of its dropped entries. The entries left are those of
        // live resources, whose deleters will find the table gone. Waits for a grace period,
        // then frees the entries, the dropped ones included, on this thread: the cache's end
        // gives back all that it held (see DroppedEntries for the one entry a stripe may
        // leave to liburcu). So a cache must not be destroyed inside a read section.
        ~Table() {
            // Inside a read section (the last handle of a resource let go in a program's own
            // section, as its cache ends on another thread) a grace period would wait for
            // itself: liburcu's thread frees the entries then.
            const bool waits = !rcu_read_ongoing();
            if (waits) {
                synchronize_rcu();
                tellSanitizerGracePeriodOver();
            }
            for (Stripe& stripe : stripes) {
                if (waits)
                    stripe.dropped.freeAtTableEnd();
                else
                    stripe.dropped.handOverHeld();
            }
            const std::unique_ptr<Buckets> buckets(current.load(std::memory_order_relaxed));
            Entry* left = nullptr;
            for (std::size_t index = 0; index < buckets->size(); ++index) {
                Entry* entry = buckets->heads[index].load(std::memory_order_relaxed);
                while (entry != nullptr) {
                    Entry* const next = entry->links[buckets->link].load(std::memory_order_relaxed);
                    entry->droppedBefore = left;
                    left = entry;
                    entry = next;
                }
            }
            if (waits)
                Dropped::freeBatch(left);
            else if (left != nullptr)
                Dropped::handOverChain(left);
        }

        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;

        Stripe& stripeFor(std::size_t hash) { return stripes[hash % stripeCount]; }

        // In a read section, or under the key's mutex. A reader that still walks the array
        // before a growth may miss a key added since: it then takes the miss's locked path,
        // which looks again in the current array.
        Entry* lookup(std::size_t hash, const Key& key) const {
            const Buckets* const buckets = current.load(std::memory_order_acquire);
            const int link = buckets->link;
            for (Entry* entry = buckets->headFor(hash).load(std::memory_order_acquire); entry != nullptr;
                 entry = entry->links[link].load(std::memory_order_acquire)) {
                if (entry->hash == hash && entry->key == key) return entry;
            }
            return nullptr;
        }

        // Under the key's mutex, the key known absent: a new entry for it, at its chain's head,
        // made by `owner`. Copies the key; if that throws, nothing has changed.
        Entry* reserve(const Key& key, std::size_t hash, std::thread::id owner) {
            auto* const entry = new Entry(hash, key);
            entry->busyOn = owner;
            const Buckets* const buckets = current.load(std::memory_order_relaxed);
            Link& head = buckets->headFor(hash);
            entry->links[buckets->link].store(head.load(std::memory_order_relaxed),
                                              std::memory_order_relaxed);
            // Whoever finds the entry through its chain sees it whole.
            head.store(entry, std::memory_order_release);
            counts.entries.fetch_add(1, std::memory_order_relaxed);
            return entry;
        }

        // The last handle of the entry's resource is gone. False if the entry was never
        // published: its claim gives the key back.
        bool beginDeath(Entry* entry) {
            const std::lock_guard<std::mutex> lock(stripeFor(entry->hash).mutex);
            if (entry->state.load(std::memory_order_relaxed) != State::live) return false;
            entry->busyOn = std::this_thread::get_id();
            // In one order with the visits' naming of their entries: see VisitRecords.
            entry->state.store(State::dying,
                               visitable ? std::memory_order_seq_cst : std::memory_order_release);
            counts.live.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }

        // Takes the entry out of its chain and wakes whoever waits on its key, the
        // asynchronous waiters with `outcome`. Readers on the entry may go on through its link
        // until their section ends. If the drop finds a batch of the stripe's dropped entries
        // past its grace period, this thread frees it.
        void remove(Entry* entry, const KeyOutcome<Handle>& outcome) {
            Stripe& stripe = stripeFor(entry->hash);
            Entry* freeable = nullptr;
            typename KeyWaiters<Handle>::Taken waiters;
            {
                const std::lock_guard<std::mutex> lock(stripe.mutex);
                if (entry->state.load(std::memory_order_relaxed) != State::withdrawn) unlink(entry);
                freeable = stripe.dropped.add(entry);
                waiters = stripe.awaiting.takeFor(entry);
            }
            stripe.changed.notify_all();
            waiters.wake(outcome);
            if (freeable == nullptr) return;
            Dropped::freeBatch(freeable);
            {
                const std::lock_guard<std::mutex> lock(stripe.mutex);
                stripe.dropped.freed();
            }
            stripe.changed.notify_all();
        }

        // Under the entry's stripe mutex: takes it out of its chain. Readers on the entry may
        // go on through its link until their section ends.
        void unlink(const Entry* entry) {
            const Buckets* const buckets = current.load(std::memory_order_relaxed);
            const int link = buckets->link;
            Link* position = &buckets->headFor(entry->hash);
            while (position->load(std::memory_order_relaxed) != entry)
                position = &position->load(std::memory_order_relaxed)->links[link];
            position->store(entry->links[link].load(std::memory_order_relaxed), std::memory_order_release);
            counts.entries.fetch_sub(1, std::memory_order_relaxed);
        }

        // Every stripe's dropped entries, to be freed on liburcu's call_rcu thread.
        static void handOverDroppedOf(TableRegistry::Member& member) {
            for (Stripe& stripe : static_cast<Table&>(member).stripes) {
                std::unique_lock<std::mutex> lock(stripe.mutex);
                stripe.dropped.handOver(lock, stripe.changed);
            }
        }

        // With no lock of the store held, outside any read section. Doubles the bucket array
        // once it holds half as many entries as buckets: chains of at most 1.25 entries on
        // average for a hit, which measured faster at 65536 keys than a full array's 1.5, for
        // 8 more bytes an entry. If the new array cannot be allocated, std::bad_alloc leaves
        // the table as it was.
        void growIfFull() {
            const std::size_t growthsSeen = growths.load(std::memory_order_acquire);
            if (2 * counts.entries.load(std::memory_order_relaxed) < bucketsAfter(growthsSeen)) return;
            // The link that this growth rewrites is the one the array before the current one
            // used: its readers are done once a grace period has passed since the current
            // array was published, before this one began.
            synchronize_rcu();
            auto grown = std::make_unique<Buckets>(bucketsAfter(growthsSeen + 1), linkAfter(growthsSeen + 1));
            Buckets* old = nullptr;
            {
                // All the stripes, in order, with no other lock held: every miss, death and
                // growth waits, every hit goes on in the old array.
                std::unique_lock<std::mutex> held[stripeCount];
                for (std::size_t index = 0; index < stripeCount; ++index)
                    held[index] = std::unique_lock<std::mutex>(stripes[index].mutex);
                // Another growth came first, and its grace period is not known to have passed.
                if (growths.load(std::memory_order_relaxed) != growthsSeen) return;
                old = current.load(std::memory_order_relaxed);
                for (std::size_t index = 0; index < old->size(); ++index) {
                    for (Entry* entry = old->heads[index].load(std::memory_order_relaxed); entry != nullptr;
                         entry = entry->links[old->link].load(std::memory_order_relaxed)) {
                        Link& head = grown->headFor(entry->hash);
                        entry->links[grown->link].store(head.load(std::memory_order_relaxed),
                                                        std::memory_order_relaxed);
                        head.store(entry, std::memory_order_relaxed);
                    }
                }
                current.store(grown.release(), std::memory_order_release);
                growths.fetch_add(1, std::memory_order_release);
            }
            // Readers may walk the old array until their sections end.
            tellSanitizerSectionEnds();
            call_rcu(old, &Buckets::free);
        }

        // What the array is after a number of growths, each of which doubles it and threads the
        // entries through the other link: known without reading the array, which another
        // growth may retire and free meanwhile.
        static std::size_t bucketsAfter(std::size_t growthCount) { return initialBuckets << growthCount; }
        static int linkAfter(std::size_t growthCount) { return static_cast<int>(growthCount % 2); }

        // Each on lines of its own, apart from what every hit reads.
        Counts counts;
        Stripe stripes[stripeCount];
        // Replaced only by a growth, under every stripe's mutex, and read by every hit.
        std::atomic<Buckets*> current;
        // Changed under every stripe's mutex.
        std::atomic<std::size_t> growths{0};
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
        Reclaimer(const std::shared_ptr<Table>& owner, Entry* entry, Handle resource, Release release)
            : boost::empty_value<Release>(boost::empty_init_t(), release),
              table(owner),
              reclaimed(entry),
              released(std::move(resource)) {}

        void operator()(Resource* /*released*/) {
            const std::shared_ptr<Table> alive = table.lock();
            const bool dying = alive && alive->beginDeath(reclaimed);
            // A visit under way on another thread keeps the resource until it returns.
            if constexpr (visitable) {
                if (dying) VisitRecords::awaitVisitsOf(reclaimed);
            }
            this->get().leaveKey(released);
            if (dying) alive->remove(reclaimed, KeyOutcome<Handle>::lookAgain());
            released.reset();
        }

    private:
        std::weak_ptr<Table> table;
        Entry* reclaimed;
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
class ConcurrentStore<Key, Resource, Hash, Handles, visitable>::Claim {
public:
    using Waiter = typename KeyWaiters<Handle>::Waiter;

    Claim(ConcurrentStore& store, const Key& key, BusyKey busy = BusyKey::wait)
        : table(store.table), hash(table->hasher(key)), stripe(table->stripeFor(hash)) {
        table->growIfFull();
        std::unique_lock<std::mutex> lock(stripe.mutex);
        while (!settle(key, std::this_thread::get_id())) {
            if (busy == BusyKey::giveUp) return;
            waitedForOthers = true;
            stripe.changed.wait(lock);
        }
    }

    // Allocates the waiter's place before anything changes: throws std::bad_alloc, with
    // nothing reserved or joined, if it cannot.
    Claim(ConcurrentStore& store, const Key& key, Waiter waiter)
        : owned(store.table), table(owned), hash(table->hasher(key)), stripe(table->stripeFor(hash)) {
        table->growIfFull();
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
        if (reserved != nullptr) table->remove(reserved, givenBack);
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
        // Each resource's counts a cache line away from any other's: every hit writes them.
        Handle tracked(created.get(), Reclaimer<Release>(table, reserved, created, release),
                       LinePaddedAllocator<Resource>());
        typename KeyWaiters<Handle>::Taken waiters;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            reserved->resource = tracked;
            if constexpr (visitable) reserved->visible = tracked.get();
            reserved->busyOn = std::thread::id();
            table->counts.live.fetch_add(1, std::memory_order_relaxed);
            reserved->state.store(State::live, std::memory_order_release);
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
    // Under the key's mutex, which every change to the key's chain takes: what the lookup
    // finds stays in the table until the mutex is released. The key's operator== runs in a
    // read section, as on a hit, so that it meets the same rules on either path; the copy of
    // the key, made for `owner`, does not.
    bool settle(const Key& key, std::thread::id owner) {
        const Entry* entry = nullptr;
        {
            const ReadSection section;
            entry = table->lookup(hash, key);
        }
        if (entry == nullptr) {
            reserved = table->reserve(key, hash, owner);
            return true;
        }
        if (entry->state.load(std::memory_order_acquire) == State::live) {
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

#endif  // REGISTRY_DETAIL_CONCURRENTSTORE_HPP
