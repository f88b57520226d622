// RessourceCache: a keyed registry of weak references that creates resources on demand.
// It shares a live resource with everyone who asks for its key; it never keeps one alive.
//
// Whoever calls get() owns the resource jointly with every other holder of a handle; the
// cache only remembers where a live one is. When the last handle goes the resource dies at
// once, and the next get() for that key runs the factory again.
//
// How the entries are kept is chosen at compile time, and the defaults are the plain cache:
//   Index     OrderedIndex (a std::map; the default), HashedIndex (a hash table, in its own
//             header), ConcurrentHashedIndex (thread-safe, lock-free hits, in a header of its
//             own that needs userspace RCU);
//   Lifetime  KeepExpired (the default: an entry stays, expired, after its resource dies and
//             is reused when the key comes back) or ReclaimExpired (the entry leaves with its
//             resource, so the cache holds exactly the live resources).
// Unless the index is ConcurrentHashedIndex, a cache belongs to one thread at a time.
#ifndef CORE_RESSOURCECACHE_HPP
#define CORE_RESSOURCECACHE_HPP

#include <utility>

#include <boost/config.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "core/KeepExpired.hpp"
#include "core/OrderedIndex.hpp"

template <class Key, class Resource, class Index = OrderedIndex,
          class Lifetime = typename Index::DefaultLifetime>
class RessourceCache {
public:
    using Handle = boost::shared_ptr<Resource>;
    using Factory = boost::function<Handle(const Key&)>;

    // An empty factory makes a cache that hands out empty handles and records nothing.
    explicit RessourceCache(Factory factory) : factory(std::move(factory)) {}

    // Releases the factory, then the entries; resources alive elsewhere live on, and may
    // be released after the cache has gone.
    ~RessourceCache() = default;

    RessourceCache(const RessourceCache&) = delete;
    RessourceCache& operator=(const RessourceCache&) = delete;

    // The live resource for `key`, or a new one from the factory when there is none.
    // If the factory or the bookkeeping throws, the exception propagates and the cache
    // is as it was before the call.
    //
    // A hit must cost what a bare find and lock cost, and a call that the compiler declines
    // to inline costs about a tenth more: so the hit is forced inline and the miss, which
    // allocates anyway, is kept out of line.
    BOOST_FORCEINLINE Handle get(const Key& key) {
        // One handle, returned on every path, so that a hit costs a find and a lock and
        // nothing more. The find yields an empty handle for an absent or expired key.
        Handle resource = entries.find(key);
        if (!resource && !factory.empty()) resource = create(key);
        return resource;
    }

    // How many resources obtained through this cache are alive now.
    int count() const { return entries.count(); }

private:
    using Entries = typename Index::template Store<Key, Resource, Lifetime>;

    // The miss. The claim reserves the key: alone on one thread it always succeeds; in a
    // thread-safe cache it may find that another thread made the resource meanwhile, and
    // then hands that one out instead. A claim left without a resource, because the factory
    // threw, gives the key back.
    BOOST_NOINLINE Handle create(const Key& key) {
        typename Entries::Claim claim(entries, key);
        if (!claim.isOurs()) return claim.found();
        return claim.publish(factory(key));
    }

    // Declared in this order so that destruction releases the factory before the entries.
    Entries entries;
    Factory factory;
};

#endif  // CORE_RESSOURCECACHE_HPP
