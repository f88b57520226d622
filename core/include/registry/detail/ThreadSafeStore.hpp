// ThreadSafeStore: the entries of a thread-safe cache, over one of two tables: StripedTable
// (hash tables under a mutex each, the standard library alone) or ConcurrentTable (readers take
// no lock, by userspace RCU). It is not a general concurrent map: it serves RessourceCache's
// get, count and release.
//
// Any number of threads may get, count and release handles at once; a miss claims its key as
// KeyClaim says, which is also what holds of the store's guarantees. A hit reads the key's
// entry as its table lets readers (under the key's stripe mutex, or in a read section) and
// promotes the entry's weak reference; it allocates nothing.
//
// Besides what KeyClaim asks of a table, a hit asks: Reading(table, hash), what a reader holds
// while it looks, and lookupReading(hash, key) inside it; isLiveOnceNamed(entry), whether an
// entry that a visit has named in its record is live, in one order with the deaths (see
// VisitRecords); shared(table), once the table is shared, to join what it needs to; and
// liveCount(), for count().
#ifndef REGISTRY_DETAIL_THREADSAFESTORE_HPP
#define REGISTRY_DETAIL_THREADSAFESTORE_HPP

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/config.hpp>

#include "registry/RemovalCause.hpp"
#include "registry/detail/BusyKey.hpp"
#include "registry/detail/EntryReclaimer.hpp"
#include "registry/detail/KeyClaim.hpp"
#include "registry/detail/ResourcePlace.hpp"
#include "registry/detail/VisitRecords.hpp"

namespace registry::detail {

template <class Key, class Table>
class ThreadSafeStore {
public:
    using Handle = typename Table::Handle;
    // Any number of threads may use the store at once: nothing to check.
    struct Use {};

    // Not make_shared: the deleters of resources that outlive the cache hold the table's
    // count, and a table in the same block would stay allocated with it, stripes and all.
    // `resourceRoom`: the bytes each entry keeps for a resource made in place, if any;
    // `keeping`: what releases tell, and the bounds of retention, if any.
    ThreadSafeStore(std::size_t resourceRoom, typename Table::Keeping keeping)
        : table(new Table(resourceRoom, std::move(keeping))) {
        Table::shared(table);
    }

    Use use() const { return {}; }

    // What a find learnt of its key, for the claim of a miss that follows it: the key's hash,
    // which the claim need not compute again.
    struct Lookup {
        std::size_t hash = 0;
    };

    BOOST_FORCEINLINE Handle find(const Key& key, Lookup& lookup) const {
        lookup.hash = table->hashOf(key);
        const typename Table::Reading reading(*table, lookup.hash);
        const auto* const entry = table->lookupReading(lookup.hash, key);
        if (entry == nullptr || !Table::isLive(*entry)) return Handle();
        return entry->resource.lock();
    }
    BOOST_FORCEINLINE Handle find(const Key& key) const {
        Lookup lookup;
        return find(key, lookup);
    }

    // Calls visitor(resource) with the key's live resource, and says whether there was one.
    // Takes no handle: the visit names the entry in this thread's record of visits (see
    // VisitRecords), then checks in one order with the deaths that it is still live, so that a
    // last release on another thread meanwhile waits for the visitor to return before the
    // resource leaves its key. The visitor runs with no lock held and outside any read section.
    // Throws std::bad_alloc at a thread's first visit if its record cannot be made.
    template <class Visitor>
    bool visit(const Key& key, Visitor& visitor) const {
        static_assert(Table::visits, "a visit needs a store made for visits");
        const std::size_t hash = table->hashOf(key);
        VisitRecords::Scope visit;
        typename Handle::element_type* visited = nullptr;
        // Visits nested too deeply to be named hold a handle instead.
        Handle held;
        {
            const typename Table::Reading reading(*table, hash);
            const auto* const entry = table->lookupReading(hash, key);
            if (entry == nullptr) return false;
            if (visit.protect(entry)) {
                if (!Table::isLiveOnceNamed(*entry)) return false;
                visited = entry->visible;
            } else {
                if (!Table::isLive(*entry)) return false;
                held = entry->resource.lock();
                if (!held) return false;
                visited = held.get();
            }
        }
        visitor(*visited);
        return true;
    }

    // Constant time: a counter that misses and deaths keep, not hits. Retained resources are
    // not counted here: see retention().
    int count() const { return table->liveCount(); }

    // Whether `key`'s entry keeps its resource, retained, at this moment.
    bool retains(const Key& key) const {
        const std::size_t hash = table->hashOf(key);
        const typename Table::Reading reading(*table, hash);
        const auto* const entry = table->lookupReading(hash, key);
        return entry != nullptr && Table::isRetained(*entry);
    }

    // The retained entries' order, count and bounds.
    typename Table::Retention& retention() const { return table->retention; }

    // See EntryReclaimer::evictRetained.
    void evictRetained(bool everything, RemovalCause cause) const noexcept {
        EntryReclaimer<Table>::evictRetained(*table, everything, cause);
    }

    // See KeyClaim::withdraw.
    void withdraw(const Key& key) { KeyClaim<Key, Table>::withdraw(*table, key); }

    // A claim on one key of the store's table.
    class Claim : public KeyClaim<Key, Table> {
    public:
        Claim(ThreadSafeStore& store, const Key& key, BusyKey busy = BusyKey::wait, WaitNotice notice = {})
            : KeyClaim<Key, Table>(store.table, key, store.table->hashOf(key), busy, notice) {}
        // After a find of the same key, whose lookup it takes.
        Claim(ThreadSafeStore& store, const Key& key, const Lookup& lookup, BusyKey busy = BusyKey::wait,
              WaitNotice notice = {})
            : KeyClaim<Key, Table>(store.table, key, lookup.hash, busy, notice) {}
        Claim(ThreadSafeStore& store, const Key& key, typename KeyClaim<Key, Table>::Waiter waiter)
            : KeyClaim<Key, Table>(store.table, key, std::move(waiter)) {}
    };

private:
    // The deleters of live resources reach it through a weak reference (see EntryReclaimer).
    std::shared_ptr<Table> table;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_THREADSAFESTORE_HPP
