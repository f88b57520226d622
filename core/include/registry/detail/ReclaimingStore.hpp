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
#ifndef REGISTRY_DETAIL_RECLAIMINGSTORE_HPP
#define REGISTRY_DETAIL_RECLAIMINGSTORE_HPP

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/config.hpp>

#include "registry/detail/BusyKey.hpp"
#include "registry/detail/EntryBlock.hpp"
#include "registry/detail/ResourcePlace.hpp"
#include "registry/detail/SingleThreadCheck.hpp"

namespace registry::detail {

template <class Key, class Resource, class Keys, class Handles>
class ReclaimingStore {
    using Weak = typename Handles::template Weak<Resource>;

    struct Entry : Keys::Hook {
        explicit Entry(Key copied) : key(std::move(copied)) {}

        const Key key;
        // Empty while the key is reserved; set once, as the resource is published.
        Weak resource;
    };

    // Room for a control block of a virtual table's pointer, two counts, the resource's
    // pointer, the deleter (a weak reference to the table, the entry and the factory's handle)
    // and the allocator (the entry).
    using Block = EntryBlock<Entry, 8 * sizeof(void*) + 2 * sizeof(int)>;

    // What the store shares with the deleters of its resources: a release unlinks an entry,
    // so it is a use of the cache as much as a get is. The entries left as it ends are those
    // of live resources, whose deleters will find it gone; their handles' control blocks keep
    // their blocks.
    struct Shared {
        explicit Shared(std::size_t resourceRoom) : kept(resourceRoom) {}
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() {
            entries.clear([](Entry* entry) noexcept { Block::end(entry); });
        }

        typename Keys::template Entries<Entry> entries;
        SingleThreadCheck user;
        // The bytes each entry keeps for a resource made in place, if any.
        const std::size_t kept;
    };

public:
    using Handle = typename Handles::template Shared<Resource>;
    using Use = SingleThreadCheck::Scope;

    explicit ReclaimingStore(std::size_t resourceRoom = 0) : shared(std::make_shared<Shared>(resourceRoom)) {}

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

    // Every entry names a live resource, but for the keys whose factories are running.
    int count() const { return static_cast<int>(shared->entries.size()) - reservations; }

    // A miss reserves the key with an entry that names no resource yet, so that a get for
    // the key from inside its own factory finds the reservation and is refused (an empty
    // handle) instead of making a second resource. A factory that throws gives the key back.
    class Claim {
    public:
        Claim(ReclaimingStore& owner, const Key& key, BusyKey busy = BusyKey::wait)
            : Claim(owner, key, Lookup{owner.shared->entries.hashOf(key)}, busy) {}
        // After a find of the same key, whose lookup it takes.
        Claim(ReclaimingStore& owner, const Key& key, const Lookup& lookup, BusyKey /*busy*/ = BusyKey::wait,
              WaitNotice /*notice*/ = {})
            : store(owner) {
            const auto result = store.shared->entries.findOrAdd(
                key, lookup.hash, [&] { return Block::make(store.shared->kept, key); });
            // Only a reservation can be there: every other entry names a live resource,
            // which find() would have returned.
            if (!result.second) return;
            reservation = result.first;
            ++store.reservations;
        }

        ~Claim() {
            if (reservation == nullptr) return;
            --store.reservations;
            store.shared->entries.unlink(*reservation);
            Block::end(reservation);
        }

        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool isOurs() const { return reservation != nullptr; }
        Handle found() const { return Handle(); }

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
            --store.reservations;
            Handle tracked(created.get(), Reclaimer(store.shared, entry, created),
                           typename Block::template Allocator<Resource>(entry));
            entry->resource = tracked;
            return tracked;
        }

    private:
        ReclaimingStore& store;
        Entry* reservation = nullptr;
    };

private:
    // Runs when the last handle of a resource goes: unlinks and ends the resource's own
    // entry, before the resource's destructor runs and may make the key anew.
    class Reclaimer {
    public:
        Reclaimer(const std::shared_ptr<Shared>& owner, Entry* entry, Handle resource)
            : store(owner), reclaimed(entry), released(std::move(resource)) {}

        void operator()(Resource* /*released*/) {
            if (const std::shared_ptr<Shared> alive = store.lock()) {
                const Use inUse(alive->user);
                alive->entries.unlink(*reclaimed);
                Block::end(reclaimed);
            }
            released.reset();
        }

    private:
        std::weak_ptr<Shared> store;
        Entry* reclaimed;
        Handle released;
    };

    std::shared_ptr<Shared> shared;
    int reservations = 0;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RECLAIMINGSTORE_HPP
