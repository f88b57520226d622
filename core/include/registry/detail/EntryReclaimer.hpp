// EntryReclaimer: the deleter of every handle that a thread-safe store publishes, which sees
// the resource's last release and takes its entry out of the table, or keeps the resource in
// it, retained (see KeyClaim). Not for the single-threaded stores, whose expired entries are
// found by the next get instead.
//
// The table is reached through a weak reference, so a resource that outlives its cache finds
// the table gone and touches nothing of it.
#ifndef REGISTRY_DETAIL_ENTRYRECLAIMER_HPP
#define REGISTRY_DETAIL_ENTRYRECLAIMER_HPP

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "registry/RemovalCause.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/VisitRecords.hpp"

namespace registry::detail {

template <class Table>
class EntryReclaimer {
public:
    using Handle = typename Table::Handle;
    using Entry = typename Table::Entry;

    // What a last release leaves of its entry: nothing to do (never published), a death, or
    // the resource retained.
    enum class Fate { neverLive, dying, retained };

    EntryReclaimer(const std::shared_ptr<Table>& owner, Entry* entry, Handle resource)
        : table(owner), reclaimed(entry), released(std::move(resource)) {}

    // Marks the entry dying and waits for the visits of it under way elsewhere. Then, with no
    // lock held, either the entry keeps the resource, retained, and what that pushes over the
    // bounds is evicted; or the resource dies, the listener hears of it, and only then does
    // the entry go, so that no get makes the key anew while the destructor runs. Where nobody
    // visits, the death begins and the resource is retained under the same lock. Also runs,
    // with the entry never published, if wrapping the resource fails.
    void operator()(typename Handle::element_type* /*released*/) {
        const std::shared_ptr<Table> alive = table.lock();
        if (!alive) {
            released.reset();
            return;
        }
        Fate fate = Fate::neverLive;
        if constexpr (Table::Keeping::retains && !Table::visits) {
            fate = retainUnder(*alive, alive->keeping.weigh(*released), true);
        } else {
            if (beginDeath(*alive)) fate = Fate::dying;
            if constexpr (Table::visits) {
                if (fate == Fate::dying) VisitRecords::awaitVisitsOf(reclaimed);
            }
            if constexpr (Table::Keeping::retains) {
                if (fate == Fate::dying) fate = retainUnder(*alive, alive->keeping.weigh(*released), false);
            }
        }
        if constexpr (Table::Keeping::retains) {
            if (fate == Fate::retained) {
                evictRetained(*alive, false, RemovalCause::bounds);
                return;
            }
        }
        released.reset();
        alive->keeping.died(reclaimed->key, RemovalCause::released);
        if (fate == Fate::dying) alive->remove(reclaimed, KeyOutcome<Handle>::lookAgain());
    }

    // Evicts retained resources, oldest release first, on this thread: those over the bounds
    // or, when `everything`, all. Each dies as a released one does, its entry dying until its
    // destructor has returned, with no lock held; the listener hears `cause`.
    static void evictRetained(Table& store, bool everything, RemovalCause cause) noexcept {
        for (;;) {
            Handle evicted;
            Entry* const victim = markOldestEvicted(store, everything, evicted);
            if (victim == nullptr) return;
            store.keeping.evicted(victim->key, *evicted, cause);
            evicted.reset();
            store.keeping.died(victim->key, cause);
            store.remove(victim, KeyOutcome<Handle>::lookAgain());
        }
    }

private:
    // The last release begins the death of a live entry.
    bool beginDeath(Table& alive) {
        const std::lock_guard<std::mutex> lock(alive.stripeFor(reclaimed->hash).mutex);
        return alive.startDeath(*reclaimed);
    }

    // Under the key's mutex: the death of the entry begun, if `startsDeath` (where nobody
    // visits, under the same lock as the rest), then the entry keeps the resource, retained,
    // if the bounds and the policy admit it. The key's waiters (on the dying entry, or on the
    // live one whose last handle went) then look again, to take it.
    Fate retainUnder(Table& alive, std::size_t weight, bool startsDeath) {
        const std::size_t index = Table::stripeIndexOf(reclaimed->hash);
        auto& stripe = alive.stripeAt(index);
        typename KeyWaiters<Handle>::Taken waiters;
        {
            const std::lock_guard<std::mutex> lock(stripe.mutex);
            if (startsDeath && !alive.startDeath(*reclaimed)) return Fate::neverLive;
            if (!alive.retention.admits(reclaimed->hash, weight)) return Fate::dying;
            reclaimed->kept = std::move(released);
            Table::markRetained(*reclaimed);
            alive.retention.link(stripe.retainedOrder, index, *reclaimed, weight);
            waiters = stripe.awaiting.takeFor(reclaimed);
        }
        stripe.changed.notify_all();
        waiters.wake(KeyOutcome<Handle>::lookAgain());
        return Fate::retained;
    }

    // The oldest retained entry that must go, dying on this thread, its resource moved into
    // `evicted`: one over the bounds or, when `everything`, any. Null if none must.
    static Entry* markOldestEvicted(Table& store, bool everything, Handle& evicted) noexcept {
        auto& retention = store.retention;
        for (;;) {
            if (!everything && !retention.overBounds()) return nullptr;
            std::unique_lock<std::mutex> lock;
            const std::size_t index = retention.lockStripeOfOldest(
                lock, [&](std::size_t each) -> std::mutex& { return store.stripeAt(each).mutex; });
            if (index == Table::stripeCount) return nullptr;
            if (!everything && !retention.overBounds()) return nullptr;
            auto& order = store.stripeAt(index).retainedOrder;
            Entry* const oldest = order.oldest;
            // Another thread took or evicted it meanwhile: look again, from what this stripe
            // shows now, so that no front read before the lock can send the loop back here.
            if (oldest == nullptr) {
                retention.showFront(order, index);
                continue;
            }
            retention.unlink(order, index, *oldest);
            Table::markEvicted(*oldest);
            evicted = std::move(oldest->kept);
            return oldest;
        }
    }

    std::weak_ptr<Table> table;
    Entry* reclaimed;
    Handle released;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ENTRYRECLAIMER_HPP
