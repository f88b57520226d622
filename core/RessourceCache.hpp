// RessourceCache: a keyed registry of weak references that creates resources on demand.
// It shares a live resource with everyone who asks for its key; it never keeps one alive.
//
// Whoever calls get() owns the resource jointly with every other holder of a handle; the
// cache only remembers where a live one is. When the last handle goes the resource dies
// at once, its entry stays behind expired, and the next get() for that key runs the
// factory again and reuses the entry. Entries are never erased while the cache lives.
//
// Single-threaded: nothing guards `entries`.
#ifndef CORE_RESSOURCECACHE_HPP
#define CORE_RESSOURCECACHE_HPP

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <boost/config.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

template <class Key, class Resource>
class RessourceCache {
public:
    using Handle = boost::shared_ptr<Resource>;
    using Factory = boost::function<Handle(const Key&)>;

    // An empty factory makes a cache that hands out empty handles and records nothing.
    explicit RessourceCache(Factory factory) : factory(std::move(factory)) {}

    // Releases the factory, then the entries; resources alive elsewhere live on.
    ~RessourceCache() = default;

    RessourceCache(const RessourceCache&) = delete;
    RessourceCache& operator=(const RessourceCache&) = delete;

    // The live resource for `key`, or a new one from the factory when there is none.
    // If the factory or the bookkeeping throws, the exception propagates and the cache
    // is as it was before the call.
    //
    // A hit must cost what a bare map find and lock cost, and a call that the compiler
    // declines to inline costs about a tenth more: so the hit is forced inline and the
    // miss, which allocates anyway, is kept out of line.
    BOOST_FORCEINLINE Handle get(const Key& key) {
        // One handle, returned on every path, so that a hit costs a find and a lock and
        // nothing more. lock() is the expiry test and the promotion in one step: it yields
        // an empty handle rather than throwing when the resource has died.
        Handle resource;
        const auto found = entries.find(key);
        if (found != entries.end()) resource = found->second.lock();
        if (!resource && !factory.empty()) resource = create(key);
        return resource;
    }

    // How many entries refer to a resource that is alive now. Linear in the number of
    // keys ever created, expired ones included.
    int count() const {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [](const auto& entry) { return !entry.second.expired(); }));
    }

private:
    // The miss: a new resource from the factory, recorded before it is handed out.
    BOOST_NOINLINE Handle create(const Key& key) {
        Handle created = factory(key);
        insert(key, created);
        return created;
    }

    // Records `created` under `key`, reusing the expired entry of an earlier life of the
    // resource if there is one. try_emplace copies the key only when the entry is new, so
    // re-creating an expired resource allocates nothing here.
    Handle insert(const Key& key, const Handle& created) {
        const auto result = entries.try_emplace(key, created);
        if (!result.second) result.first->second = created;
        return created;
    }

    // Declared in this order so that destruction releases the factory before the entries.
    std::map<Key, boost::weak_ptr<Resource>, std::less<Key>> entries;
    Factory factory;
};

#endif  // CORE_RESSOURCECACHE_HPP
