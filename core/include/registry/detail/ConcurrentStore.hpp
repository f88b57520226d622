// ConcurrentStore: the entries of a thread-safe cache, in userspace RCU's lock-free hash
// table (liburcu's rculfhash, "bulletproof" flavour, so threads need no registration).
// It is not a general concurrent map: it serves RessourceCache's get, count and release.
//
// Any number of threads may get, count and release handles at once. What holds:
// - a key never has two live resources at one moment. A miss reserves the key with an entry
//   that other threads find and wait on; a dying resource keeps its entry, marked dying,
//   until its destructor has returned, and a get for that key waits for that, then creates;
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
//   destructor asking for that key), get returns an empty handle at once: the resource can
//   not be had there, and waiting would wait for itself.
//
// A hit takes no lock and writes nothing shared with other keys: an RCU read section (a
// counter of the calling thread's), a lookup, and the promotion of the entry's weak
// reference (the resource's own reference count). Misses, waits and deaths lock one of a
// fixed set of mutexes, chosen by the key's hash; never two at once.
//
// The table is shared with the deleters of live resources through a weak reference, so a
// resource that outlives its cache finds the table gone and touches nothing of it. A dropped
// entry is freed after a grace period, on liburcu's call_rcu thread.
#ifndef REGISTRY_DETAIL_CONCURRENTSTORE_HPP
#define REGISTRY_DETAIL_CONCURRENTSTORE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

// The RCU flavour must come before the table that uses it.
#include <urcu-bp.h>
#include <urcu/rculfhash.h>

#include <boost/assert.hpp>
#include <boost/config.hpp>

#include "registry/detail/CacheLineAllocator.hpp"

#if defined(__SANITIZE_THREAD__)
#define REGISTRY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REGISTRY_THREAD_SANITIZER 1
#endif
#endif
#ifdef REGISTRY_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace registry::detail {

// True on a thread while it frees dropped entries (liburcu's call_rcu thread), where a key's
// destructor runs: waiting there for dropped entries to be freed would wait for itself.
inline thread_local bool freeingDroppedEntries = false;

template <class Key, class Resource, class Hash, class Handles>
class ConcurrentStore {
public:
    using Handle = typename Handles::template Shared<Resource>;
    // Any number of threads may use the store at once: nothing to check.
    struct Use {};

    // Not make_shared: the deleters of resources that outlive the cache hold the table's
    // count, and a table in the same block would stay allocated with it, stripes and all.
    ConcurrentStore() : table(new Table) {}

    Use use() const { return {}; }

    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const std::size_t hash = table->hasher(key);
        const ReadSection section;
        const Entry* entry = table->lookup(hash, key);
        if (entry == nullptr || entry->state.load(std::memory_order_acquire) != State::live) return Handle();
        return entry->resource.lock();
    }

    // Constant time: a counter that misses and deaths keep, not hits.
    int count() const { return table->live.load(std::memory_order_relaxed); }

    class Claim;

private:
    enum class State : unsigned char { making, live, dying };

    struct Entry : cds_lfht_node, rcu_head {
        Entry(Key copied, std::size_t hashed)
            : cds_lfht_node(), rcu_head(), key(std::move(copied)), hash(hashed) {}

        static void free(rcu_head* head) {
#ifdef REGISTRY_THREAD_SANITIZER
            __tsan_acquire(&gracePeriod);
#endif
            freeingDroppedEntries = true;
            delete static_cast<Entry*>(head);
            freeingDroppedEntries = false;
        }

        const Key key;
        const std::size_t hash;
        std::atomic<State> state{State::making};
        // Set once, before the state turns live, and never again.
        typename Handles::template Weak<Resource> resource;
        // The thread making or destroying the resource; guarded by the key's mutex.
        std::thread::id busyOn;
    };

    // Readers may hold an entry until their section ends; an entry dropped from the table is
    // freed only after every section that began before has ended. The thread sanitizer cannot
    // see liburcu's own ordering, so it is told of it: each section's end is a release, and
    // freeing an entry an acquire, of one marker.
    class ReadSection {
    public:
        ReadSection() { rcu_read_lock(); }
        ~ReadSection() {
#ifdef REGISTRY_THREAD_SANITIZER
            __tsan_release(&gracePeriod);
#endif
            rcu_read_unlock();
        }
        ReadSection(const ReadSection&) = delete;
        ReadSection& operator=(const ReadSection&) = delete;
    };

    // One per cache line, so that misses on keys of different stripes share nothing.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::condition_variable changed;
    };

    struct Table {
        static constexpr unsigned long initialBuckets = 64;
        static constexpr std::size_t stripeCount = 64;

        Table()
            : nodes(cds_lfht_new(initialBuckets, initialBuckets, 0,
                                 CDS_LFHT_AUTO_RESIZE | CDS_LFHT_ACCOUNTING, nullptr)) {
            if (nodes == nullptr) throw std::bad_alloc();
        }

        // Runs when the cache has gone and no deleter is at work, so nobody reads the table
        // any more. The entries left are those of live resources, whose deleters will find
        // the table gone.
        ~Table() {
            {
                const ReadSection section;
                cds_lfht_iter iter{};
                cds_lfht_first(nodes, &iter);
                while (cds_lfht_node* node = cds_lfht_iter_get_node(&iter)) {
                    cds_lfht_next(nodes, &iter);
                    cds_lfht_del(nodes, node);
                    drop(static_cast<Entry*>(node));
                }
            }
            cds_lfht_destroy(nodes, nullptr);
        }

        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;

        Stripe& stripeFor(std::size_t hash) { return stripes[hash % stripeCount]; }

        // In a read section.
        Entry* lookup(std::size_t hash, const Key& key) const {
            cds_lfht_iter iter{};
            cds_lfht_lookup(nodes, hash, &matches, &key, &iter);
            return static_cast<Entry*>(cds_lfht_iter_get_node(&iter));
        }

        // In a read section, under the key's mutex, which every insertion of the key takes:
        // so the key is surely absent, and the entry goes in.
        Entry* reserve(const Key& key, std::size_t hash) {
            std::unique_ptr<Entry> entry(new Entry(key, hash));
            entry->busyOn = std::this_thread::get_id();
            // Pairs with the acquire in matches(): whoever finds the entry sees its key whole.
            entry->state.store(State::making, std::memory_order_release);
            cds_lfht_node* const added = cds_lfht_add_unique(nodes, hash, &matches, &entry->key, entry.get());
            BOOST_ASSERT(added == entry.get());
            static_cast<void>(added);
            return entry.release();
        }

        // The last handle of the entry's resource is gone. False if the entry was never
        // published: its claim gives the key back.
        bool beginDeath(Entry* entry) {
            const std::lock_guard<std::mutex> lock(stripeFor(entry->hash).mutex);
            if (entry->state.load(std::memory_order_relaxed) != State::live) return false;
            entry->busyOn = std::this_thread::get_id();
            entry->state.store(State::dying, std::memory_order_release);
            live.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }

        // Takes the entry out of the table and wakes whoever waits on its key.
        void remove(Entry* entry) {
            Stripe& stripe = stripeFor(entry->hash);
            {
                const std::lock_guard<std::mutex> lock(stripe.mutex);
                const ReadSection section;
                cds_lfht_del(nodes, entry);
            }
            stripe.changed.notify_all();
            drop(entry);
        }

        static void drop(Entry* entry) { call_rcu(entry, &Entry::free); }

        static int matches(cds_lfht_node* node, const void* key) {
            const auto* entry = static_cast<const Entry*>(node);
            static_cast<void>(entry->state.load(std::memory_order_acquire));
            return entry->key == *static_cast<const Key*>(key) ? 1 : 0;
        }

        cds_lfht* const nodes;
        const Hash hasher{};
        std::atomic<int> live{0};
        Stripe stripes[stripeCount];
    };

    // Runs when the last handle of a resource goes: marks the entry dying, destroys the
    // resource with no lock held, then removes the entry. Also runs, with the entry never
    // published, if wrapping the resource fails.
    class Reclaimer {
    public:
        Reclaimer(const std::shared_ptr<Table>& owner, Entry* entry, Handle resource)
            : table(owner), reclaimed(entry), released(std::move(resource)) {}

        void operator()(Resource* /*released*/) {
            const std::shared_ptr<Table> alive = table.lock();
            const bool dying = alive && alive->beginDeath(reclaimed);
            released.reset();
            if (dying) alive->remove(reclaimed);
        }

    private:
        std::weak_ptr<Table> table;
        Entry* reclaimed;
        Handle released;
    };

#ifdef REGISTRY_THREAD_SANITIZER
    static inline char gracePeriod = 0;
#endif

    std::shared_ptr<Table> table;
};

// A miss on one key: either the key is reserved for this thread, which then makes the
// resource, or another thread's resource is found, or the key is busy on this very thread.
// Waits, with no lock held, while another thread makes or destroys the key's resource.
template <class Key, class Resource, class Hash, class Handles>
class ConcurrentStore<Key, Resource, Hash, Handles>::Claim {
public:
    Claim(ConcurrentStore& store, const Key& key) : table(store.table), hash(table->hasher(key)) {
        Stripe& stripe = table->stripeFor(hash);
        std::unique_lock<std::mutex> lock(stripe.mutex);
        while (!settle(key)) {
            waitedForOthers = true;
            stripe.changed.wait(lock);
        }
    }

    // A reservation left without a resource gives the key back to the waiters.
    ~Claim() {
        if (reserved != nullptr) table->remove(reserved);
    }

    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool isOurs() const { return reserved != nullptr; }
    // Whether another thread's making or destroying of the resource held this claim up.
    bool waited() const { return waitedForOthers; }

    // The resource that another thread made; empty if the key is busy on this thread.
    Handle found() const { return existing; }

    Handle publish(const Handle& created) {
        if (!created) return created;
        // Each resource's counts on a cache line of their own: every hit writes them.
        Handle tracked(created.get(), Reclaimer(table, reserved, created), CacheLineAllocator<Resource>());
        Stripe& stripe = table->stripeFor(hash);
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            reserved->resource = tracked;
            reserved->busyOn = std::thread::id();
            table->live.fetch_add(1, std::memory_order_relaxed);
            reserved->state.store(State::live, std::memory_order_release);
        }
        stripe.changed.notify_all();
        reserved = nullptr;
        return tracked;
    }

private:
    // Under the key's mutex. True once settled; false to wait for a change to the key.
    bool settle(const Key& key) {
        const ReadSection section;
        const Entry* entry = table->lookup(hash, key);
        if (entry == nullptr) {
            reserved = table->reserve(key, hash);
            return true;
        }
        if (entry->state.load(std::memory_order_acquire) == State::live) {
            existing = entry->resource.lock();
            if (existing) return true;
        }
        // Made or dying: on another thread, wait for it; on this one, give up.
        return entry->busyOn == std::this_thread::get_id();
    }

    const std::shared_ptr<Table>& table;
    const std::size_t hash;
    Entry* reserved = nullptr;
    Handle existing;
    bool waitedForOthers = false;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_CONCURRENTSTORE_HPP
