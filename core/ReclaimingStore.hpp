// ReclaimingStore: the entries of a single-threaded cache that erases an entry when its
// resource dies. Not for use by several threads: see ConcurrentStore for that.
//
// A resource handed out is wrapped in a handle of the store's own whose deleter erases the
// resource's entry, then releases the factory's handle. The deleter knows its entry by
// address, so the map must keep its elements in place (std::map and HashedMap do). The map
// is shared with those deleters through a weak reference, so a resource that outlives its
// cache finds the map gone and touches nothing. The deleter erases before it destroys:
// whatever the resource's destructor then does to this cache (release others, even ask for
// its own key again) meets a consistent map.
#ifndef CORE_RECLAIMINGSTORE_HPP
#define CORE_RECLAIMINGSTORE_HPP

#include <utility>

#include <boost/config.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

template <class Key, class Resource, class Map>
class ReclaimingStore {
public:
    using Handle = boost::shared_ptr<Resource>;

    ReclaimingStore() : entries(boost::make_shared<Map>()) {}

    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const auto found = entries->find(key);
        return found == entries->end() ? Handle() : found->second.lock();
    }

    // Every entry names a live resource.
    int count() const { return static_cast<int>(entries->size()); }

    class Claim {
    public:
        Claim(ReclaimingStore& store, const Key& key) : store(store), key(key) {}

        bool isOurs() const { return true; }
        Handle found() const { return Handle(); }

        // An empty handle has nothing to reclaim and is not recorded. The entry comes
        // first, so that the wrapper's deleter knows it: if wrapping throws, that deleter
        // runs at once and erases the entry again, and the map is as it was.
        Handle publish(const Handle& created) {
            if (!created) return created;
            const auto entry = store.entries->try_emplace(key, boost::weak_ptr<Resource>()).first;
            Handle tracked(created.get(), Reclaimer(store.entries, &*entry, created));
            entry->second = tracked;
            return tracked;
        }

    private:
        ReclaimingStore& store;
        const Key& key;
    };

private:
    // Runs when the last handle of a resource goes, and erases the resource's own entry
    // (found by the key inside it, which is not copied), before the resource's destructor
    // runs and may make the key anew.
    class Reclaimer {
    public:
        using Entry = typename Map::value_type;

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
};

#endif  // CORE_RECLAIMINGSTORE_HPP
