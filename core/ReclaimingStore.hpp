// ReclaimingStore: the entries of a single-threaded cache that erases an entry when its
// resource dies. Not for use by several threads: see ConcurrentStore for that.
//
// A resource handed out is wrapped in a handle of the store's own whose deleter erases the
// resource's entry, then releases the factory's handle. The deleter knows its entry by
// address, so the map must keep its elements in place (std::map and HashedMap do). The map
// is shared with those deleters through a weak reference, so a resource that outlives its
// cache finds the map gone and touches nothing. The deleter erases before it destroys:
// whatever the resource's destructor then does to this cache (release others, even ask for
// its own key again) meets a consistent map. Whatever a factory does to this cache meets a
// consistent map too: its key is reserved while it runs.
#ifndef CORE_RECLAIMINGSTORE_HPP
#define CORE_RECLAIMINGSTORE_HPP

#include <utility>

#include <boost/config.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

template <class Key, class Resource, class Map>
class ReclaimingStore {
    using Entry = typename Map::value_type;
    // What an iterator points to: an entry whose resource may be set.
    using EntryPointer = decltype(&*std::declval<typename Map::iterator&>());

public:
    using Handle = boost::shared_ptr<Resource>;

    ReclaimingStore() : entries(boost::make_shared<Map>()) {}

    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const auto found = entries->find(key);
        return found == entries->end() ? Handle() : found->second.lock();
    }

    // Every entry names a live resource, but for the keys whose factories are running.
    int count() const { return static_cast<int>(entries->size()) - reservations; }

    // A miss reserves the key with an entry that names no resource yet, so that a get for
    // the key from inside its own factory finds the reservation and is refused (an empty
    // handle) instead of making a second resource. A factory that throws gives the key back.
    class Claim {
    public:
        Claim(ReclaimingStore& store, const Key& key) : store(store) {
            const auto result = store.entries->try_emplace(key, boost::weak_ptr<Resource>());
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
            store.entries->erase(store.entries->find(reservation->first));
        }

        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool isOurs() const { return reservation != nullptr; }
        Handle found() const { return Handle(); }

        // An empty handle has nothing to reclaim and is not recorded. From the wrapper on,
        // the entry is its deleter's: if wrapping throws, that deleter runs at once and
        // erases the entry, and the map is as it was.
        Handle publish(const Handle& created) {
            if (!created) return created;
            const EntryPointer entry = reservation;
            reservation = nullptr;
            --store.reservations;
            Handle tracked(created.get(), Reclaimer(store.entries, entry, created));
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
        Reclaimer(const boost::shared_ptr<Map>& entries, const Entry* entry, Handle resource)
            : entries(entries), entry(entry), resource(std::move(resource)) {}

        void operator()(Resource* /*released*/) {
            if (const boost::shared_ptr<Map> map = entries.lock()) map->erase(map->find(entry->first));
            resource.reset();
        }

    private:
        boost::weak_ptr<Map> entries;
        const Entry* entry;
        Handle resource;
    };

    boost::shared_ptr<Map> entries;
    int reservations = 0;
};

#endif  // CORE_RECLAIMINGSTORE_HPP
