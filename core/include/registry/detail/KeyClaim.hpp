// KeyClaim: how a get of a thread-safe store claims its key, waits on another thread's work on
// it, publishes what it made, and gives the key back; one protocol for both thread-safe stores,
// whose tables differ only in how entries are found, linked and freed. Not a claim for the
// single-threaded stores, which never meet another thread's work.
//
// What holds, whatever the table:
// - a key never has two live resources at one moment. A miss reserves the key with an entry
//   that other threads find and wait on; a dying resource keeps its entry, marked dying,
//   until its destructor has returned (or the entry retains it), and a get for that key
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
//   once: the resource can not be had there, and waiting would wait for itself;
// - with retention, a released resource stays in its entry, retained, under the stripe's
//   mutex that the release takes anyway, and the entry stays in the table. A miss that finds
//   it takes the resource into a new reservation of the key, under the same mutex, and
//   publishes it at once: a retained resource is had as a hit is, never from an executor. An
//   evicted one dies as a released one does, its entry dying meanwhile (see evictRetained).
//
// What a Table offers the protocol, each under its key's stripe mutex unless said otherwise:
//   Handle, Entry (with `busyOn`, `resource`, `unbegun()`, and a RetainedPart), Stripe (with
//   `mutex`, `changed`, `awaiting`, `retainedOrder`), `visits`, whether entries are made for
//   visits, `Keeping` and `keeping`, what releases tell (see TableKeeper), and `retention`
//   (see EntryRetention);
//   hashOf(key), stripeIndexOf(hash), stripeFor(hash) and stripeAt(index), with no lock held;
//   makeRoom(), with no lock held, before a miss looks at its key;
//   lookup(hash, key): the key's entry that lookups find, or null;
//   reserve(hash, key, owner): a new entry for the absent key, made by `owner`;
//   controlBlockAllocator(entry), where the published handle's control block goes, and
//   resourcePlace(entry), where a resource made in place goes;
//   isLive(entry); markLive(entry, tracked): the entry published, its resource `tracked`;
//   detach(entry): a withdrawn reservation, or a retained entry whose resource a miss took,
//   out of every lookup's way;
//   isRetained(entry), markRetained(entry) and markEvicted(entry): an entry retained, and a
//   retained one dying on this thread; reviveInPlace(entry): a retained entry reserved again,
//   if the table can publish it twice; dropTaken(entry), and endTaken(dropping) with no lock
//   held: a retained entry whose resource a claim took, gone;
//   startDeath(entry): the entry dying, false if it was never live;
//   remove(entry, outcome), with no lock held: the entry gone, its waiters woken.
#ifndef REGISTRY_DETAIL_KEYCLAIM_HPP
#define REGISTRY_DETAIL_KEYCLAIM_HPP

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "registry/RemovalCause.hpp"
#include "registry/detail/BusyKey.hpp"
#include "registry/detail/EntryReclaimer.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/VisitRecords.hpp"

namespace registry::detail {

// A miss on one key: either the key is reserved for this thread, which then makes the
// resource, or another thread's resource is found, or the key is busy on this very thread.
// Waits, with no lock held, while another thread makes or destroys the key's resource, unless
// told to give up: then it is neither ours nor found.
//
// An asynchronous claim never waits: while the key is busy elsewhere its waiter joins the
// key's asynchronous waiters instead. Its reservation belongs to no thread until begin(), so
// that it can be handed to the thread that makes the resource, and it keeps the table alive
// for as long as it lives, the cache's end included.
template <class Key, class Table>
class KeyClaim {
public:
    using Handle = typename Table::Handle;
    using Waiter = typename KeyWaiters<Handle>::Waiter;

    // `hashed`: the key's hash, as the table computes it; `notice` hears a wait begin.
    KeyClaim(const std::shared_ptr<Table>& store, const Key& key, std::size_t hashed, BusyKey busy,
             WaitNotice notice)
        : table(store), hash(hashed), stripe(table->stripeFor(hash)) {
        table->makeRoom();
        {
            std::unique_lock<std::mutex> lock(stripe.mutex);
            recordUse();
            bool waited = false;
            while (!settle(key, std::this_thread::get_id())) {
                if (busy == BusyKey::giveUp) return;
                if (!waited) notice();
                waited = true;
                stripe.changed.wait(lock);
            }
        }
        removeTaken();
    }

    // Allocates the waiter's place before anything changes: throws std::bad_alloc, with
    // nothing reserved or joined, if it cannot.
    KeyClaim(std::shared_ptr<Table> store, const Key& key, Waiter waiter)
        : owned(std::move(store)), table(owned), hash(table->hashOf(key)), stripe(table->stripeFor(hash)) {
        table->makeRoom();
        const KeyWaiter<Handle>* const asking = waiter.get();
        typename KeyWaiters<Handle>::Prepared prepared(std::move(waiter));
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            recordUse();
            // Settled, it has reserved the key, found its resource or met the key busy on this
            // thread; unsettled, it waits on another's work.
            const Entry* const waitedOn = settle(key, std::thread::id()) ? reserved : busyEntry;
            if (waitedOn != nullptr) {
                joinedOthers = reserved == nullptr;
                if (reserved != nullptr) ownWaiter = asking;
                // Before this waiter is added: the queued load is another waiter's.
                if (joinedOthers && asking->urgent() && busyEntry->unbegun())
                    queued = stripe.awaiting.queuedLoadOf(busyEntry);
                stripe.awaiting.add(waitedOn, prepared);
            }
        }
        removeTaken();
    }

    // A reservation left without a resource gives the key back to the waiters. A retained
    // resource taken and not published dies first, while the key is still reserved.
    ~KeyClaim() {
        if (reserved == nullptr) return;
        revived.reset();
        table->remove(reserved, givenBack);
    }

    KeyClaim(const KeyClaim&) = delete;
    KeyClaim& operator=(const KeyClaim&) = delete;

    // The key's asynchronous reservation, if no load has begun on it and every waiter on it
    // has given up, leaves the key now: gets find it free, and the load, when its task runs,
    // finds nothing to do (see begin()). The waiters that gave up go with it, destroyed after
    // the stripe's lock is released. Anything else on the key stays as it is.
    static void withdraw(Table& table, const Key& key) {
        const std::size_t hash = table.hashOf(key);
        auto& stripe = table.stripeFor(hash);
        typename KeyWaiters<Handle>::Taken abandoned;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            Entry* const entry = table.lookup(hash, key);
            if (entry == nullptr || !entry->unbegun() || !stripe.awaiting.allAbandoned(entry)) return;
            table.detach(entry);
            abandoned = stripe.awaiting.takeFor(entry);
        }
        stripe.changed.notify_all();
    }

    bool isOurs() const { return reserved != nullptr; }
    // Whether an asynchronous claim's waiter waits on another's work on the key.
    bool joined() const { return joinedOthers; }
    // For an urgent waiter that joined a load not begun: that load, to hand to its own
    // executor too.
    std::shared_ptr<TaskWork> queuedLoad() const { return queued; }

    // The resource that another thread made; empty if the key is busy on this thread.
    Handle found() const { return existing; }

    // Whether the reservation holds the key's retained resource, which its caller publishes
    // now, on this thread, calling no factory; and that resource, once.
    bool revives() const { return static_cast<bool>(revived); }
    Handle takeRevived() { return std::move(revived); }

    // Where a resource that the factory returns by value goes: the reservation's room.
    auto place() const { return Table::resourcePlace(reserved); }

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

    // The deleter lets go of `created` once its last holder has gone (see EntryReclaimer). An
    // empty `created` is handed to the key's asynchronous waiters as it is given back.
    Handle publish(const Handle& created) {
        if (!created) {
            givenBack = KeyOutcome<Handle>::made(created);
            return created;
        }
        // Its control block where the table keeps it (see controlBlockAllocator).
        Handle tracked(created.get(), EntryReclaimer<Table>(table, reserved, created),
                       Table::controlBlockAllocator(reserved));
        typename KeyWaiters<Handle>::Taken waiters;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            reserved->busyOn = std::thread::id();
            table->markLive(*reserved, tracked);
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
    using Entry = typename Table::Entry;

    // Once a claim: the miss counted where retention admits by how often keys come back.
    void recordUse() {
        if constexpr (Table::Keeping::retains) table->retention.recordUse(hash);
    }

    // The retained entry whose resource this claim took, once the stripe's mutex is released.
    void removeTaken() { Table::endTaken(taken); }

    // Under the stripe's mutex: takes the retained `entry`'s resource, for this thread, which
    // publishes it before anything else: in the entry itself if the table can publish it
    // again, or else in a new reservation of the key. If that cannot be made, nothing has
    // changed.
    void takeRetained(const Key& key, Entry* entry) {
        Entry* const fresh =
            Table::reviveInPlace(*entry) ? entry : table->reserve(hash, key, std::this_thread::get_id());
        table->retention.unlink(stripe.retainedOrder, Table::stripeIndexOf(hash), *entry);
        revived = std::move(entry->kept);
        if (fresh != entry) taken = table->dropTaken(entry);
        reserved = fresh;
    }

    // Under the stripe's mutex, which every change to the key's entries takes: what the
    // lookup finds stays in the table until the mutex is released. True once settled; false
    // to wait for a change to the key. Reserving copies the key into a new entry, for
    // `owner`: if either throws, nothing is reserved.
    bool settle(const Key& key, std::thread::id owner) {
        Entry* const entry = table->lookup(hash, key);
        if (entry == nullptr) {
            reserved = table->reserve(hash, key, owner);
            return true;
        }
        if (Table::isLive(*entry)) {
            existing = entry->resource.lock();
            if (existing) return true;
        }
        if constexpr (Table::Keeping::retains) {
            if (Table::isRetained(*entry)) {
                takeRetained(key, entry);
                return true;
            }
        }
        // Made or dying: on another thread, wait for it; on this one, give up. A thread that
        // visits the dying resource gives up too: the death waits for its visit to end.
        busyEntry = entry;
        if constexpr (Table::visits) {
            if (VisitRecords::visitedHere(entry)) return true;
        }
        return entry->busyOn == std::this_thread::get_id();
    }

    // An asynchronous claim's own hold on the table; empty for the others.
    const std::shared_ptr<Table> owned;
    const std::shared_ptr<Table>& table;
    const std::size_t hash;
    typename Table::Stripe& stripe;
    Entry* reserved = nullptr;
    const Entry* busyEntry = nullptr;
    Handle existing;
    // A retained resource taken into the reservation, and the entry that kept it if that is
    // not the reservation.
    Handle revived;
    typename Table::Dropping taken{};
    KeyOutcome<Handle> givenBack = KeyOutcome<Handle>::lookAgain();
    std::size_t servedWaiters = 0;
    std::shared_ptr<TaskWork> queued;
    bool joinedOthers = false;
    // An asynchronous reservation's own waiter, which publish() does not count as served.
    const KeyWaiter<Handle>* ownWaiter = nullptr;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_KEYCLAIM_HPP
