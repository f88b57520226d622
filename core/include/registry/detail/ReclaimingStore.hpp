// ReclaimingStore: the entries of a single-threaded cache that erases an entry when its
// resource dies. Not for use by several threads: see ThreadSafeStore for that.
//
// A resource handed out is wrapped in a handle of the store's own whose deleter unlinks the
// resource's entry, then releases the factory's handle. An entry is one block with that
// handle's control block (see EntryBlock), linked into the index's intrusive table (Keys'
// Entries), so that a live entry costs its resource's block and this one. The table is shared
// with the deleters through a weak reference, so a resource that outlives its cache finds the
// table gone and touches nothing of it. The deleter unlinks before it destroys: whatever the
// resource's destructor then does to this cache (release others, even ask for its own key
// again) meets a consistent table. Whatever a factory does to this cache meets a consistent
// table too: its key is reserved while it runs.
//
// With retention, a released resource stays in its entry, retained, in the store's order of
// releases (see EntryRetention), and a miss that finds it takes it back: in the same entry
// when the last handle's control block has left the entry's room, so that it allocates
// nothing. An evicted resource's entry stays, holding nothing as a reservation does, until its
// destructor has returned, so that a get for its key from that destructor is refused instead
// of making a second one.
#ifndef REGISTRY_DETAIL_RECLAIMINGSTORE_HPP
#define REGISTRY_DETAIL_RECLAIMINGSTORE_HPP

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/config.hpp>

#include "registry/RemovalCause.hpp"
#include "registry/detail/BusyKey.hpp"
#include "registry/detail/EntryBlock.hpp"
#include "registry/detail/EntryRetention.hpp"
#include "registry/detail/ResourcePlace.hpp"
#include "registry/detail/SingleThreadCheck.hpp"

namespace registry::detail {

// `Keeping`: what a release tells, and whether it may retain (see TableKeeper).
template <class Key, class Resource, class Keys, class Handles, class Keeping>
class ReclaimingStore {
public:
    using Handle = typename Handles::template Shared<Resource>;

private:
    using Weak = typename Handles::template Weak<Resource>;
    static constexpr bool retaining = Keeping::retains;

    struct Entry;
    // What a retaining store's entry knows beside: the hash that retention counts its key's
    // uses by (0 where none does). An entry whose resource is being evicted keeps none, as a
    // reservation does.
    struct NotRetaining {
        explicit NotRetaining(std::size_t /*admission*/) noexcept {}
    };
    struct Retaining : RetainedPart<Entry, Handle, true> {
        explicit Retaining(std::size_t admission) noexcept : hash(admission) {}
        const std::size_t hash;
    };
    using Retained = std::conditional_t<retaining, Retaining, NotRetaining>;

    struct Entry : Keys::Hook, Retained {
        Entry(Key copied, std::size_t admission) : Retained(admission), key(std::move(copied)) {}

        const Key key;
        // Empty while the key is reserved; set as the resource is published, and reset as it
        // is retained.
        Weak resource;
    };
    using Retention = RetentionOf<Entry, 1, Keeping>;

    // Room for a control block of a virtual table's pointer, two counts, the resource's
    // pointer, the deleter (a weak reference to the table, the entry and the factory's handle)
    // and the allocator (the entry).
    using Block = EntryBlock<Entry, 8 * sizeof(void*) + 2 * sizeof(int)>;

    // What the store shares with the deleters of its resources: a release unlinks an entry,
    // so it is a use of the cache as much as a get is. The entries left as it ends are those
    // of live resources, whose deleters will find it gone; their handles' control blocks keep
    // their blocks.
    struct Shared {
        Shared(std::size_t resourceRoom, Keeping told)
            : retention(told.limits()), kept(resourceRoom), keeping(std::move(told)) {}
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() {
            entries.clear([](Entry* entry) noexcept { Block::end(entry); });
        }

        // On the last release of a published resource: the entry keeps it, retained, if the
        // bounds and the policy admit it. The weigher must not throw.
        bool retain(Entry& entry, Handle& released) noexcept {
            if constexpr (retaining) {
                const std::size_t weight = keeping.weigh(*released);
                if (!retention.admits(entry.hash, weight)) return false;
                entry.kept = std::move(released);
                entry.resource.reset();
                retention.link(order, 0, entry, weight);
                ++resting;
                return true;
            } else {
                static_cast<void>(entry);
                static_cast<void>(released);
                return false;
            }
        }

        // Evicts retained resources, oldest release first: those over the bounds or, when
        // `everything`, all. Each dies with its entry marked, and the entry goes once the
        // destructor has returned; the listener hears `cause`. What a destructor does to this
        // store meanwhile (release others, evict) meets a consistent order.
        void evictRetained(bool everything, RemovalCause cause) noexcept {
            if constexpr (retaining) {
                while (order.oldest != nullptr && (everything || retention.overBounds())) {
                    Entry* const victim = order.oldest;
                    retention.unlink(order, 0, *victim);
                    Handle evicted = std::move(victim->kept);
                    keeping.evicted(victim->key, *evicted, cause);
                    evicted.reset();
                    keeping.died(victim->key, cause);
                    --resting;
                    entries.unlink(*victim);
                    Block::end(victim);
                }
            } else {
                static_cast<void>(everything);
                static_cast<void>(cause);
            }
        }

        // In the order that pads least: the retention's counts are on lines of their own.
        Retention retention;
        // The bytes each entry keeps for a resource made in place, if any.
        const std::size_t kept;
        SingleThreadCheck user;
        const Keeping keeping;
        typename Retention::Order order;
        typename Keys::template Entries<Entry> entries;
        // Entries that name no live resource: reservations, and retained resources.
        int reservations = 0;
        int resting = 0;
    };

public:
    using Use = SingleThreadCheck::Scope;

    ReclaimingStore(std::size_t resourceRoom, Keeping keeping)
        : shared(std::make_shared<Shared>(resourceRoom, std::move(keeping))) {}

    Use use() const { return Use(shared->user); }

    // What a find learnt of its key, for the claim of a miss that follows it: the key's hash,
    // which the claim need not compute again.
    struct Lookup {
        std::size_t hash = 0;
    };

    BOOST_FORCEINLINE Handle find(const Key& key, Lookup& lookup) const {
        lookup.hash = shared->entries.hashOf(key);
        const Entry* const found = shared->entries.find(key, lookup.hash);
        return found == nullptr ? Handle() : found->resource.lock();
    }
    Handle find(const Key& key) const {
        Lookup lookup;
        return find(key, lookup);
    }

    // Every entry names a live resource, but for the keys whose factories are running and the
    // retained resources (see retention()).
    int count() const {
        return static_cast<int>(shared->entries.size()) - shared->reservations - shared->resting;
    }

    // Whether `key`'s entry keeps its resource, retained (and is not evicting it).
    bool retains(const Key& key) const {
        if constexpr (retaining) {
            const Entry* const found = shared->entries.find(key, shared->entries.hashOf(key));
            return found != nullptr && found->kept;
        } else {
            static_cast<void>(key);
            return false;
        }
    }

    // The retained entries' order, count and bounds.
    Retention& retention() const { return shared->retention; }
    void evictRetained(bool everything, RemovalCause cause) const noexcept {
        const Use inUse(shared->user);
        shared->evictRetained(everything, cause);
    }

    // A miss reserves the key with an entry that names no resource yet, so that a get for
    // the key from inside its own factory finds the reservation and is refused (an empty
    // handle) instead of making a second resource. A factory that throws gives the key back.
    // A miss that finds the key's resource retained takes it, for its caller to publish.
    class Claim {
    public:
        Claim(ReclaimingStore& owner, const Key& key, BusyKey busy = BusyKey::wait)
            : Claim(owner, key, Lookup{owner.shared->entries.hashOf(key)}, busy) {}
        // After a find of the same key, whose lookup it takes.
        Claim(ReclaimingStore& owner, const Key& key, const Lookup& lookup, BusyKey /*busy*/ = BusyKey::wait,
              WaitNotice /*notice*/ = {})
            : store(owner) {
            Shared& state = *store.shared;
            const std::size_t admission = Keeping::admissionHash(key);
            if constexpr (retaining) state.retention.recordUse(admission);
            const auto result = state.entries.findOrAdd(
                key, lookup.hash, [&] { return Block::make(state.kept, key, admission); });
            if (result.second) {
                reserve(result.first);
                return;
            }
            // A reservation, or a resource being evicted: refused. Every other entry names a
            // live resource, which find() would have returned, or a retained one.
            if constexpr (retaining) {
                Entry* const existing = result.first;
                if (existing->kept) takeRetained(*existing, key, lookup, admission);
            }
        }

        // An unpublished retained resource dies first, with the key still reserved.
        ~Claim() {
            if (reservation == nullptr) return;
            revived = Handle();
            --store.shared->reservations;
            store.shared->entries.unlink(*reservation);
            Block::end(reservation);
        }

        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool isOurs() const { return reservation != nullptr; }
        Handle found() const { return Handle(); }

        // Whether the reservation holds the key's retained resource, which its caller
        // publishes, calling no factory; and that resource, once.
        bool revives() const { return static_cast<bool>(revived); }
        Handle takeRevived() { return std::move(revived); }

        // Where a resource that the factory returns by value goes: its entry's room.
        ResourcePlace<Resource, Handles> place() const {
            return Block::template resourcePlace<Resource, Handles>(reservation);
        }

        // An empty handle has nothing to reclaim and is not recorded. From the wrapper on,
        // the entry is its deleter's. The wrapper's control block takes the room that the
        // entry's block keeps for it, so making it allocates nothing and cannot fail.
        Handle publish(const Handle& created) {
            if (!created) return created;
            Entry* const entry = reservation;
            reservation = nullptr;
            --store.shared->reservations;
            Handle tracked(created.get(), Reclaimer(store.shared, entry, created),
                           typename Block::template Allocator<Resource>(entry));
            entry->resource = tracked;
            return tracked;
        }

    private:
        void reserve(Entry* entry) {
            reservation = entry;
            ++store.shared->reservations;
        }

        // The retained resource of `holder` taken, in that entry if the room for the handle's
        // control block is free, or else in a new one that takes its place. If that cannot
        // be made, nothing has changed.
        void takeRetained(Entry& holder, const Key& key, const Lookup& lookup, std::size_t admission) {
            Shared& state = *store.shared;
            Entry* const fresh = Block::roomFree(&holder) ? &holder : Block::make(state.kept, key, admission);
            state.retention.unlink(state.order, 0, holder);
            --state.resting;
            revived = std::move(holder.kept);
            if (fresh != &holder) {
                state.entries.unlink(holder);
                Block::end(&holder);
                state.entries.findOrAdd(key, lookup.hash, [fresh] { return fresh; });
            }
            reserve(fresh);
        }

        ReclaimingStore& store;
        Entry* reservation = nullptr;
        Handle revived;
    };

private:
    // Runs when the last handle of a resource goes: unlinks and ends the resource's own
    // entry, before the resource's destructor runs and may make the key anew.
    class Reclaimer {
    public:
        Reclaimer(const std::shared_ptr<Shared>& owner, Entry* entry, Handle resource)
            : store(owner), reclaimed(entry), released(std::move(resource)) {}

        // The weigher, the listener and the destructors must not throw: the program ends.
        void operator()(Resource* /*released*/) noexcept {
            const std::shared_ptr<Shared> alive = store.lock();
            if (!alive) {
                released.reset();
                return;
            }
            const Use inUse(alive->user);
            if (alive->retain(*reclaimed, released)) {
                alive->evictRetained(false, RemovalCause::bounds);
                return;
            }
            alive->entries.unlink(*reclaimed);
            released.reset();
            alive->keeping.died(reclaimed->key, RemovalCause::released);
            Block::end(reclaimed);
        }

    private:
        std::weak_ptr<Shared> store;
        Entry* reclaimed;
        Handle released;
    };

    std::shared_ptr<Shared> shared;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RECLAIMINGSTORE_HPP
