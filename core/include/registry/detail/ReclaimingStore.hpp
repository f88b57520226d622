// ReclaimingStore: the entries of a single-threaded cache that erases an entry when its
// resource dies. Not for use by several threads: see ThreadSafeStore for that.
//
// A resource handed out is wrapped in a handle of the store's own whose deleter erases the
// resource's entry, then releases the factory's handle. The deleter knows its entry by
// address, so the map must keep its elements in place (std::map and HashedMap do). The map
// is shared with those deleters through a weak reference, so a resource that outlives its
// cache finds the map gone and touches nothing. The deleter erases before it destroys:
// whatever the resource's destructor then does to this cache (release others, even ask for
// its own key again) meets a consistent map. Whatever a factory does to this cache meets a
// consistent map too: its key is reserved while it runs.
#ifndef REGISTRY_DETAIL_RECLAIMINGSTORE_HPP
#define REGISTRY_DETAIL_RECLAIMINGSTORE_HPP

#include <memory>
#include <utility>

#include <boost/config.hpp>

#include "registry/detail/BusyKey.hpp"
#include "registry/detail/SingleThreadCheck.hpp"

namespace registry::detail {

template <class Key, class Resource, class Map, class Handles>
class ReclaimingStore {
    using Entry = typename Map::value_type;
    // What an iterator points to: an entry whose resource may be set.
    using EntryPointer = decltype(&*std::declval<typename Map::iterator&>());
    using Weak = typename Handles::template Weak<Resource>;

    // What the store shares with the deleters of its resources: a release erases an entry,
    // so it is a use of the cache as much as a get is.
    struct Shared {
        Map entries;
        SingleThreadCheck user;
    };

public:
    using Handle = typename Handles::template Shared<Resource>;
    using Use = SingleThreadCheck::Scope;

    ReclaimingStore() : shared(std::make_shared<Shared>()) {}

    Use use() const { return Use(shared->user); }

    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const auto found = shared->entries.find(key);
        return found == shared->entries.end() ? Handle() : found->second.lock();
    }

    // Every entry names a live resource, but for the keys whose factories are running.
    int count() const { return static_cast<int>(shared->entries.size()) - reservations; }

    // A miss reserves the key with an entry that names no resource yet, so that a get for
    // the key from inside its own factory finds the reservation and is refused (an empty
    // handle) instead of making a second resource. A factory that throws gives the key back.
    class Claim {
    public:
        Claim(ReclaimingStore& owner, const Key& key, BusyKey /*busy*/ = BusyKey::wait) : store(owner) {
            const auto result = store.shared->entries.try_emplace(key, Weak());
            // Only a reservation can be there: every other entry names a live resource,
            // which find() would have returned.
            if (!result.second) return;
            // The entry stays in the map, where it is, until this claim or the deleter of
            // the resource it comes to name erases it.
            // cppcheck-suppress danglingLifetime
            reservation = &*result.first;
            ++store.reservations;
        }

        ~Claim() {
            if (reservation == nullptr) return;
            --store.reservations;
            Map& entries = store.shared->entries;
            entries.erase(entries.find(reservation->first));
        }

        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool isOurs() const { return reservation != nullptr; }
        Handle found() const { return Handle(); }
        // Nobody else can be making the resource: the store is for one thread.
        bool waited() const { return false; }

        // An empty handle has nothing to reclaim and is not recorded. From the wrapper on,
        // the entry is its deleter's: if wrapping throws, that deleter runs at once and
        // erases the entry, and the map is as it was.
        // A release here erases the entry before it lets go of anything: it needs no steps.
        template <class Release>
        Handle publish(const Handle& created, Release /*release*/) {
            if (!created) return created;
            const EntryPointer entry = reservation;
            reservation = nullptr;
            --store.reservations;
            Handle tracked(created.get(), Reclaimer(store.shared, entry, created));
            entry->second = tracked;
            return tracked;
        }

    private:
        ReclaimingStore& store;
        EntryPointer reservation = nullptr;
    };

private:
    // Runs when the last handle of a resource goes, and erases the resource's own entry
    // (found by the key inside it, which is not copied), before the resource's destructor
    // runs and may make the key anew.
    class Reclaimer {
    public:
        Reclaimer(const std::shared_ptr<Shared>& owner, const Entry* entry, Handle resource)
            : store(owner), reclaimed(entry), released(std::move(resource)) {}

        void operator()(Resource* /*released*/) {
            if (const std::shared_ptr<Shared> alive = store.lock()) {
                const Use inUse(alive->user);
                alive->entries.erase(alive->entries.find(reclaimed->first));
            }
            released.reset();
        }

    private:
        std::weak_ptr<Shared> store;
        const Entry* reclaimed;
        Handle released;
    };

    std::shared_ptr<Shared> shared;
    int reservations = 0;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RECLAIMINGSTORE_HPP
