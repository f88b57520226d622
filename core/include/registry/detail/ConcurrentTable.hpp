// ConcurrentTable: the entries of a ConcurrentHashedIndex's store, in a hash table whose
// readers take no lock, protected by userspace RCU ("bulletproof" flavour, so threads need no
// registration). It offers what KeyClaim and ThreadSafeStore ask of a table; it is no map for
// any other use.
//
// Readers walk one bucket's chain in a read section (a counter of the calling thread's). Misses,
// waits and deaths lock one of a fixed set of mutexes, chosen by the key's hash; never two at
// once. Growing the bucket array locks them all, with no other lock of the table held. A
// dropped entry is freed after a grace period, with the others of its batch (see
// DroppedEntries). With retention, a released resource stays in its entry, retained, in its
// stripe's order (see EntryRetention); readers never read what a retained entry keeps.
#ifndef REGISTRY_DETAIL_CONCURRENTTABLE_HPP
#define REGISTRY_DETAIL_CONCURRENTTABLE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// A program whose licence allows liburcu's inline functions may define _LGPL_SOURCE before
// this header, and its read sections are inlined; the library never defines it.
#include <urcu-bp.h>

#include "registry/detail/DroppedEntries.hpp"
#include "registry/detail/EntryBlock.hpp"
#include "registry/detail/EntryRetention.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/ResourcePlace.hpp"
#include "registry/detail/TableRegistry.hpp"
#include "registry/detail/ThreadSanitizerRcu.hpp"
#include "registry/detail/VisibleResource.hpp"

namespace registry::detail {

// `visitable`: whether entries are made for visits, at the cost of a pointer in each.
// `TableKeeping`: what a release tells, and whether it may retain (see TableKeeper).
template <class Key, class Resource, class Hash, class Handles, bool visitable, class TableKeeping>
struct ConcurrentTable final : TableRegistry::Member {
    using Handle = typename Handles::template Shared<Resource>;
    using Keeping = TableKeeping;
    static constexpr bool visits = visitable;

    // withdrawn: an entry out of its chain already, left for its claim to retire;
    // retained: its resource released, and kept in the entry.
    enum class State : unsigned char { making, live, dying, withdrawn, retained };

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
    // What a retained entry keeps is guarded by the key's mutex, and no reader reads it.
    struct Entry : Fields, rcu_head, RetainedPart<Entry, Handle, Keeping::retains> {
        Entry(std::size_t hashed, Key copied)
            : Fields(hashed, std::move(copied)),
              rcu_head(),
              RetainedPart<Entry, Handle, Keeping::retains>() {}
    };
    // The entry and its handle's control block in one allocation: room for a control block
    // of a virtual table's pointer, two counts, the resource's pointer, the deleter (a weak
    // reference to the table, the entry and the factory's handle) and the allocator (the
    // entry).
    using Block = EntryBlock<Entry, 8 * sizeof(void*) + 2 * sizeof(int)>;
    using Dropped = DroppedEntries<Entry, Block>;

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

    // What a hit holds while it looks.
    class Reading : ReadSection {
    public:
        Reading(const ConcurrentTable& /*table*/, std::size_t /*hash*/) {}
    };

    static constexpr std::size_t stripeCount = 64;
    using Retention = RetentionOf<Entry, stripeCount, Keeping>;

    // One per cache line, so that misses on keys of different stripes share nothing.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::condition_variable changed;
        Dropped dropped;
        KeyWaiters<Handle> awaiting;
        typename Retention::Order retainedOrder;
    };

    // What misses and deaths write, on a line apart from what every hit reads.
    struct alignas(64) Counts {
        std::atomic<int> live{0};
        // Entries in the table, reservations and dying ones included: what the load is.
        std::atomic<std::size_t> entries{0};
    };

    static constexpr std::size_t initialBuckets = stripeCount;

    // `resourceRoomBytes`: the room each entry keeps for a resource made in place, if any.
    ConcurrentTable(std::size_t resourceRoomBytes, Keeping told)
        : TableRegistry::Member(&handOverDroppedOf),
          keeping(std::move(told)),
          retention(keeping.limits()),
          current(new Buckets(initialBuckets, 0)),
          resourceRoom(resourceRoomBytes) {}

    // Runs when the cache has gone and no deleter is at work, so nobody reads the table
    // any more, nor frees a batch of its dropped entries. The entries left are those of
    // live resources, whose deleters will find the table gone. Waits for a grace period,
    // then frees the entries, the dropped ones included, on this thread: the cache's end
    // gives back all that it held (see DroppedEntries for the one entry a stripe may
    // leave to liburcu). So a cache must not be destroyed inside a read section.
    ~ConcurrentTable() {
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

    ConcurrentTable(const ConcurrentTable&) = delete;
    ConcurrentTable& operator=(const ConcurrentTable&) = delete;

    std::size_t hashOf(const Key& key) const { return hasher(key); }
    static std::size_t stripeIndexOf(std::size_t hash) { return hash % stripeCount; }
    Stripe& stripeFor(std::size_t hash) { return stripes[stripeIndexOf(hash)]; }
    Stripe& stripeAt(std::size_t index) { return stripes[index]; }
    void makeRoom() { growIfFull(); }

    // In a read section, or under the key's mutex. A reader that still walks the array
    // before a growth may miss a key added since: it then takes the miss's locked path,
    // which looks again in the current array.
    Entry* lookupReading(std::size_t hash, const Key& key) const {
        const Buckets* const buckets = current.load(std::memory_order_acquire);
        const int link = buckets->link;
        for (Entry* entry = buckets->headFor(hash).load(std::memory_order_acquire); entry != nullptr;
             entry = entry->links[link].load(std::memory_order_acquire)) {
            if (entry->hash == hash && entry->key == key) return entry;
        }
        return nullptr;
    }

    // Under the key's mutex: what the lookup finds stays in the table until the mutex is
    // released. The key's operator== runs in a read section, as on a hit, so that it meets
    // the same rules on either path.
    Entry* lookup(std::size_t hash, const Key& key) const {
        const ReadSection section;
        return lookupReading(hash, key);
    }

    // Under the key's mutex, the key known absent: a new entry for it, at its chain's head,
    // made by `owner`. Copies the key, outside any read section; if that throws, nothing
    // has changed.
    Entry* reserve(std::size_t hash, const Key& key, std::thread::id owner) {
        Entry* const entry = Block::make(resourceRoom, hash, key);
        entry->busyOn = owner;
        const Buckets* const buckets = current.load(std::memory_order_relaxed);
        Link& head = buckets->headFor(hash);
        entry->links[buckets->link].store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        // Whoever finds the entry through its chain sees it whole.
        head.store(entry, std::memory_order_release);
        counts.entries.fetch_add(1, std::memory_order_relaxed);
        return entry;
    }

    // For the handle published for `entry`: its control block in the entry's block.
    static typename Block::template Allocator<Resource> controlBlockAllocator(Entry* entry) noexcept {
        return typename Block::template Allocator<Resource>(entry);
    }
    // For a resource that the factory returns by value: the entry's room, if it keeps one.
    static ResourcePlace<Resource, Handles> resourcePlace(Entry* entry) noexcept {
        return Block::template resourcePlace<Resource, Handles>(entry);
    }

    static bool isLive(const Entry& entry) {
        return entry.state.load(std::memory_order_acquire) == State::live;
    }
    // In a read section, or under the key's mutex.
    static bool isRetained(const Entry& entry) {
        return entry.state.load(std::memory_order_acquire) == State::retained;
    }
    // In one total order with the deaths' marking of their entries: see VisitRecords.
    static bool isLiveOnceNamed(const Entry& entry) {
        return entry.state.load(std::memory_order_seq_cst) == State::live;
    }

    // Once the table is shared: among the tables whose dropped entries are handed over to
    // liburcu at the program's end.
    static void shared(const std::shared_ptr<ConcurrentTable>& table) { TableRegistry::join(table); }

    // Under the key's mutex.
    void markLive(Entry& entry, const Handle& tracked) {
        entry.resource = tracked;
        if constexpr (visitable) entry.visible = tracked.get();
        counts.live.fetch_add(1, std::memory_order_relaxed);
        entry.state.store(State::live, std::memory_order_release);
    }

    // Under the key's mutex: out of its chain, for its claim to retire.
    void detach(Entry* entry) {
        unlink(entry);
        entry->state.store(State::withdrawn, std::memory_order_relaxed);
    }

    // Under the key's mutex: the entry keeps its resource, released. Its weak reference stays
    // as it is, since readers may be reading it still.
    static void markRetained(Entry& entry) {
        entry.busyOn = std::thread::id();
        entry.state.store(State::retained, std::memory_order_release);
    }

    // An entry is never published twice, for the same reason: a miss takes a retained
    // resource into a new reservation.
    static bool reviveInPlace(Entry& /*entry*/) { return false; }
    // Under the key's mutex: the retained entry dies, its resource destroyed on this thread.
    // Nobody visits it: its death waited for its visits before it was retained.
    static void markEvicted(Entry& entry) {
        entry.busyOn = std::this_thread::get_id();
        entry.state.store(State::dying, std::memory_order_release);
    }

    // Under the key's mutex: the last handle of the entry's resource is gone. False if the
    // entry was never published: its claim gives the key back.
    bool startDeath(Entry& entry) {
        if (entry.state.load(std::memory_order_relaxed) != State::live) return false;
        entry.busyOn = std::this_thread::get_id();
        // In one order with the visits' naming of their entries: see VisitRecords.
        entry.state.store(State::dying, visitable ? std::memory_order_seq_cst : std::memory_order_release);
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
        // The batch first: a woken waiter may run a whole coroutine or callback here, which
        // may wait for dropped entries, and so for the stripe's batch being freed.
        endTaken({&stripe, freeable});
        waiters.wake(outcome);
    }

    // A retained entry whose resource a claim took: out of its chain and among the dropped
    // ones under the key's mutex, which nobody waits on; then, once the mutex is released,
    // the batch of dropped entries whose grace period that found over is freed.
    struct Dropping {
        Stripe* stripe = nullptr;
        Entry* freeable = nullptr;
    };
    Dropping dropTaken(Entry* entry) {
        Stripe& stripe = stripeFor(entry->hash);
        unlink(entry);
        entry->state.store(State::withdrawn, std::memory_order_relaxed);
        return {&stripe, stripe.dropped.add(entry)};
    }
    static void endTaken(const Dropping& dropped) {
        if (dropped.freeable == nullptr) return;
        Dropped::freeBatch(dropped.freeable);
        {
            const std::lock_guard<std::mutex> lock(dropped.stripe->mutex);
            dropped.stripe->dropped.freed();
        }
        dropped.stripe->changed.notify_all();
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
        for (Stripe& stripe : static_cast<ConcurrentTable&>(member).stripes) {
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

    int liveCount() const { return counts.live.load(std::memory_order_relaxed); }

    // Each on lines of its own, apart from what every hit reads.
    Counts counts;
    Stripe stripes[stripeCount];
    const Keeping keeping;
    Retention retention;
    // Replaced only by a growth, under every stripe's mutex, and read by every hit.
    std::atomic<Buckets*> current;
    // Changed under every stripe's mutex.
    std::atomic<std::size_t> growths{0};
    const Hash hasher{};
    // What each entry keeps for a resource made in place: see EntryBlock::make.
    const std::size_t resourceRoom;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_CONCURRENTTABLE_HPP
