// StripedTable: the entries of a StripedHashedIndex's store, in a fixed set of stripes, each a hash table
// under a mutex of its own; the standard library is all it needs. It offers what KeyClaim and
// ThreadSafeStore ask of a table; it is no map for any other use.
//
// A key's hash chooses its stripe; every get, miss, wait and death locks that stripe's mutex
// alone, never two at once, so threads contend only for keys of one stripe. A stripe's table
// is keyed by the full hash, so that a lookup compares the key only with keys of the very same
// hash, and growing a table calls none of the user's code. A dropped entry is freed at once, by
// whoever drops it, after its stripe's lock is released.
#ifndef REGISTRY_DETAIL_STRIPEDTABLE_HPP
#define REGISTRY_DETAIL_STRIPEDTABLE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/VisibleResource.hpp"

namespace registry::detail {

// `visitable`: whether entries are made for visits, at the cost of a pointer in each.
template <class Key, class Resource, class Hash, class Handles, bool visitable>
struct StripedTable {
    using Handle = typename Handles::template Shared<Resource>;
    static constexpr bool visits = visitable;

    // withdrawn: a reservation that no lookup finds any more, left for its claim to remove.
    enum class State : unsigned char { making, live, dying, withdrawn };

    // Every field but the key is guarded by the mutex of the entry's stripe.
    struct Entry : VisibleResource<Resource, visitable> {
        explicit Entry(Key copied) : VisibleResource<Resource, visitable>(), key(std::move(copied)) {}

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

    std::size_t hashOf(const Key& key) const { return hasher(key); }
    Stripe& stripeFor(std::size_t hash) { return stripes[hash % stripeCount]; }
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
        Entry* const entry = &stripeFor(hash).entries.emplace(hash, key)->second;
        entry->busyOn = owner;
        return entry;
    }

    static bool isLive(const Entry& entry) { return entry.state == State::live; }
    // The stripe's mutex orders a visit's naming of the entry with its death.
    static bool isLiveOnceNamed(const Entry& entry) { return isLive(entry); }

    void markLive(Entry& entry, const Handle& tracked) {
        entry.resource = tracked;
        if constexpr (visits) entry.visible = tracked.get();
        entry.state = State::live;
        live.fetch_add(1, std::memory_order_relaxed);
    }

    static void detach(Entry* entry) { entry->state = State::withdrawn; }

    bool beginDeath(Entry* entry, std::size_t hash) {
        const std::lock_guard<std::mutex> lock(stripeFor(hash).mutex);
        if (entry->state != State::live) return false;
        entry->busyOn = std::this_thread::get_id();
        entry->state = State::dying;
        live.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    // The key is destroyed after, with no lock held.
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

    int liveCount() const { return live.load(std::memory_order_relaxed); }

    Stripe stripes[stripeCount];
    std::atomic<int> live{0};
    const Hash hasher{};
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_STRIPEDTABLE_HPP
