// StripedTable: the entries of a StripedHashedIndex's store, in a fixed set of stripes, each
// a hash table of chains under a mutex of its own; the standard library is all it needs. It
// offers what KeyClaim and ThreadSafeStore ask of a table; it is no map for any other use.
//
// A key's hash chooses its stripe; every get, miss, wait and death locks that stripe's mutex
// alone, never two at once, so threads contend only for keys of one stripe. An entry keeps its
// key's full hash, so that a lookup compares the key only with keys of the very same hash, and
// growing a stripe's chains calls none of the user's code. An entry is one block with its
// handle's control block (see EntryBlock); a dropped one is ended at once, by whoever drops it,
// after its stripe's lock is released. With retention, a released resource stays in its entry,
// retained, in its stripe's order (see EntryRetention).
#ifndef REGISTRY_DETAIL_STRIPEDTABLE_HPP
#define REGISTRY_DETAIL_STRIPEDTABLE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "registry/detail/EntryBlock.hpp"
#include "registry/detail/EntryRetention.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/ResourcePlace.hpp"
#include "registry/detail/VisibleResource.hpp"

namespace registry::detail {

// `visitable`: whether entries are made for visits, at the cost of a pointer in each.
// `TableKeeping`: what a release tells, and whether it may retain (see TableKeeper).
template <class Key, class Resource, class Hash, class Handles, bool visitable, class TableKeeping>
struct StripedTable {
    using Handle = typename Handles::template Shared<Resource>;
    using Keeping = TableKeeping;
    static constexpr bool visits = visitable;

    // withdrawn: an entry that no lookup finds any more, left for its claim to remove;
    // retained: its resource released, and kept in the entry.
    enum class State : unsigned char { making, live, dying, withdrawn, retained };

    struct Entry;
    using Retained = RetainedPart<Entry, Handle, Keeping::retains>;

    // Every field but the hash and the key is guarded by the mutex of the entry's stripe.
    struct Entry : VisibleResource<Resource, visitable>, Retained {
        Entry(std::size_t hashed, Key copied)
            : VisibleResource<Resource, visitable>(), Retained(), hash(hashed), key(std::move(copied)) {}

        // An asynchronous reservation that no thread has begun to make yet.
        bool unbegun() const { return state == State::making && busyOn == std::thread::id(); }

        const std::size_t hash;
        // The next entry of its chain.
        Entry* next = nullptr;
        const Key key;
        State state = State::making;
        // Set once, as the state turns live, and never again.
        typename Handles::template Weak<Resource> resource;
        // The thread making or destroying the resource.
        std::thread::id busyOn = std::this_thread::get_id();
    };

    // The entry and its handle's control block in one allocation: room for a control block
    // of a virtual table's pointer, two counts, the resource's pointer, the deleter (a weak
    // reference to the table, the entry and the factory's handle) and the allocator (the
    // entry).
    using Block = EntryBlock<Entry, 8 * sizeof(void*) + 2 * sizeof(int)>;

    // The keys of one stripe share the hash's low bits, which chose the stripe: its chains
    // spread the others.
    static constexpr std::size_t stripeCount = 64;
    using Retention = RetentionOf<Entry, stripeCount, Keeping>;

    // One per cache line at least, so that threads on keys of different stripes share
    // nothing. Its chains and their count are guarded by its mutex.
    struct alignas(64) Stripe {
        // Room for a few keys from the start, so that the first miss on a stripe need not
        // grow its chains.
        Stripe() : chains(new Entry*[initialChains]()), mask(initialChains - 1) {}

        // The entries left are those of live resources, whose deleters will find the table
        // gone; their handles' control blocks keep their blocks.
        ~Stripe() {
            for (std::size_t index = 0; index <= mask; ++index) {
                for (Entry* entry = chains[index]; entry != nullptr;) {
                    Entry* const next = entry->next;
                    Block::end(entry);
                    entry = next;
                }
            }
        }
        Stripe(const Stripe&) = delete;
        Stripe& operator=(const Stripe&) = delete;

        // Under the mutex. The key's operator== runs here, with the stripe locked.
        Entry* lookup(std::size_t hash, const Key& key) const {
            for (Entry* entry = chainOf(hash); entry != nullptr; entry = entry->next)
                if (entry->hash == hash && entry->state != State::withdrawn && entry->key == key)
                    return entry;
            return nullptr;
        }

        // Under the mutex: a new entry, made by `owner`, at its chain's head. Copies the key;
        // if that or the growth of the chains throws, nothing has changed that a lookup sees.
        Entry* add(std::size_t hash, const Key& key, std::thread::id owner, std::size_t resourceRoomBytes) {
            if (entryCount > mask) grow();
            Entry* const entry = Block::make(resourceRoomBytes, hash, key);
            entry->busyOn = owner;
            Entry*& head = chainOf(hash);
            entry->next = head;
            head = entry;
            ++entryCount;
            return entry;
        }

        // Under the mutex: out of its chain, for the caller to end once the mutex is released.
        void unlink(const Entry* entry) {
            Entry** position = &chainOf(entry->hash);
            while (*position != entry) position = &(*position)->next;
            *position = entry->next;
            --entryCount;
        }

        std::mutex mutex;
        std::condition_variable changed;
        KeyWaiters<Handle> awaiting;
        typename Retention::Order retainedOrder;

    private:
        static constexpr std::size_t initialChains = 4;

        Entry*& chainOf(std::size_t hash) const { return chains[(hash / stripeCount) & mask]; }

        // Doubles the chains once there are as many entries: chains of one entry on average.
        // Throws std::bad_alloc, with the chains as they were, if the new ones cannot be had.
        void grow() {
            const std::size_t count = 2 * (mask + 1);
            std::unique_ptr<Entry*[]> grown(new Entry*[count]());
            for (std::size_t index = 0; index <= mask; ++index) {
                for (Entry* entry = chains[index]; entry != nullptr;) {
                    Entry* const next = entry->next;
                    Entry*& head = grown[(entry->hash / stripeCount) & (count - 1)];
                    entry->next = head;
                    head = entry;
                    entry = next;
                }
            }
            chains = std::move(grown);
            mask = count - 1;
        }

        std::unique_ptr<Entry*[]> chains;
        std::size_t mask;
        std::size_t entryCount = 0;
    };

    // `resourceRoomBytes`: the room each entry keeps for a resource made in place, if any.
    StripedTable(std::size_t resourceRoomBytes, Keeping told)
        : retention(told.limits()), resourceRoom(resourceRoomBytes), keeping(std::move(told)) {}
    StripedTable(const StripedTable&) = delete;
    StripedTable& operator=(const StripedTable&) = delete;
    ~StripedTable() = default;

    std::size_t hashOf(const Key& key) const { return hasher(key); }
    static std::size_t stripeIndexOf(std::size_t hash) { return hash % stripeCount; }
    Stripe& stripeFor(std::size_t hash) { return stripes[stripeIndexOf(hash)]; }
    Stripe& stripeAt(std::size_t index) { return stripes[index]; }
    // A stripe's table grows under its own mutex, as a miss adds to it.
    static void makeRoom() {}

    // A hit looks under its key's stripe mutex, as a claim does.
    class Reading {
    public:
        Reading(StripedTable& table, std::size_t hash) : lock(table.stripeFor(hash).mutex) {}

    private:
        const std::lock_guard<std::mutex> lock;
    };

    // Once the table is shared: it joins nothing.
    static void shared(const std::shared_ptr<StripedTable>& /*table*/) {}

    Entry* lookup(std::size_t hash, const Key& key) { return stripeFor(hash).lookup(hash, key); }
    Entry* lookupReading(std::size_t hash, const Key& key) { return lookup(hash, key); }

    Entry* reserve(std::size_t hash, const Key& key, std::thread::id owner) {
        return stripeFor(hash).add(hash, key, owner, resourceRoom);
    }

    // For the handle published for `entry`: its control block in the entry's block.
    static typename Block::template Allocator<Resource> controlBlockAllocator(Entry* entry) noexcept {
        return typename Block::template Allocator<Resource>(entry);
    }
    // For a resource that the factory returns by value: the entry's room, if it keeps one.
    static ResourcePlace<Resource, Handles> resourcePlace(Entry* entry) noexcept {
        return Block::template resourcePlace<Resource, Handles>(entry);
    }

    static bool isLive(const Entry& entry) { return entry.state == State::live; }
    static bool isRetained(const Entry& entry) { return entry.state == State::retained; }
    // The stripe's mutex orders a visit's naming of the entry with its death.
    static bool isLiveOnceNamed(const Entry& entry) { return isLive(entry); }

    void markLive(Entry& entry, const Handle& tracked) {
        entry.resource = tracked;
        if constexpr (visits) entry.visible = tracked.get();
        entry.state = State::live;
        live.fetch_add(1, std::memory_order_relaxed);
    }

    static void detach(Entry* entry) { entry->state = State::withdrawn; }

    // Under the key's mutex: the entry keeps its resource, released. Its weak reference goes,
    // so that the released handle's control block leaves the entry's room as soon as nothing
    // else refers to it, and a miss can publish the resource anew in the same entry.
    static void markRetained(Entry& entry) {
        entry.state = State::retained;
        entry.busyOn = std::thread::id();
        entry.resource.reset();
    }

    // Under the key's mutex: the retained entry reserved again for this thread, which
    // publishes its resource, if the room for the handle's control block is free; false to
    // take the resource into a new reservation instead.
    static bool reviveInPlace(Entry& entry) {
        if (!Block::roomFree(&entry)) return false;
        entry.state = State::making;
        entry.busyOn = std::this_thread::get_id();
        return true;
    }
    // Under the key's mutex: the retained entry dies, its resource destroyed on this thread.
    static void markEvicted(Entry& entry) {
        entry.busyOn = std::this_thread::get_id();
        entry.state = State::dying;
    }

    // Under the key's mutex: the last handle of the entry's resource is gone. False if the
    // entry was never published: its claim gives the key back.
    bool startDeath(Entry& entry) {
        if (entry.state != State::live) return false;
        entry.busyOn = std::this_thread::get_id();
        entry.state = State::dying;
        live.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    // The entry, and its key, end after, with no lock held.
    void remove(Entry* entry, const KeyOutcome<Handle>& outcome) {
        Stripe& stripe = stripeFor(entry->hash);
        typename KeyWaiters<Handle>::Taken waiters;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            stripe.unlink(entry);
            waiters = stripe.awaiting.takeFor(entry);
        }
        stripe.changed.notify_all();
        waiters.wake(outcome);
        Block::end(entry);
    }

    // A retained entry whose resource a claim took: out of its chain under the key's mutex,
    // which nobody waits on; ended once the mutex is released.
    using Dropping = Entry*;
    Dropping dropTaken(Entry* entry) {
        stripeFor(entry->hash).unlink(entry);
        return entry;
    }
    static void endTaken(Dropping dropped) {
        if (dropped != nullptr) Block::end(dropped);
    }

    int liveCount() const { return live.load(std::memory_order_relaxed); }

    // Ordered so that the lines of their own (the stripes' and the retention's) come first.
    Stripe stripes[stripeCount];
    Retention retention;
    // What each entry keeps for a resource made in place: see EntryBlock::make.
    const std::size_t resourceRoom;
    const Keeping keeping;
    std::atomic<int> live{0};
    const Hash hasher{};
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_STRIPEDTABLE_HPP
