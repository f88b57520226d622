// RessourceCache: a keyed registry of weak references that creates resources on demand.
// It shares a live resource with everyone who asks for its key; it never keeps one alive.
//
// Whoever calls get() owns the resource jointly with every other holder of a handle; the
// cache only remembers where a live one is. When the last handle goes the resource dies at
// once, and the next get() for that key runs the factory again.
//
// How the entries are kept and which handles are given out is chosen at compile time by
// the Options (see CacheOptions.hpp), and the defaults are the plain cache: a std::map of
// boost::weak_ptr whose expired entries stay until their key comes back. Unless the index is
// ConcurrentHashedIndex or StripedHashedIndex, a cache belongs to one thread at a time; debug
// builds stop the program when two threads are inside one such cache at once.
#ifndef REGISTRY_RESSOURCECACHE_HPP
#define REGISTRY_RESSOURCECACHE_HPP

#include <functional>
#include <type_traits>
#include <utility>

#include <boost/config.hpp>
#include <boost/core/ref.hpp>

#include "registry/CacheOptions.hpp"
#include "registry/Version.hpp"
#include "registry/detail/EmptyCallable.hpp"

namespace registry {

namespace detail {

template <class Options, class = void>
struct IsCacheOptions : std::false_type {};
template <class Options>
struct IsCacheOptions<
    Options, std::void_t<typename Options::Index, typename Options::Lifetime, typename Options::Handles>>
    : std::true_type {};

template <class Index, class Lifetime>
struct ResolvedLifetime {
    using type = Lifetime;
};
template <class Index>
struct ResolvedLifetime<Index, IndexDefaultLifetime> {
    using type = typename Index::DefaultLifetime;
};

template <class Callable>
struct IsBoostReference : std::false_type {};
template <class Callable>
struct IsBoostReference<boost::reference_wrapper<Callable>> : std::true_type {};

}  // namespace detail

template <class Key, class Resource, class Options = CacheOptions>
class RessourceCache {
    static_assert(detail::IsCacheOptions<Options>::value,
                  "registry::RessourceCache<Key, Resource, Options>: Options names an Index, a Lifetime and "
                  "Handles; derive it from registry::CacheOptions, as in struct MyOptions : "
                  "registry::CacheOptions { using Index = registry::HashedIndex; };");
    // Past a failed assertion, the defaults, so that the assertion is the only error.
    using Chosen = std::conditional_t<detail::IsCacheOptions<Options>::value, Options, CacheOptions>;
    using Index = typename Chosen::Index;
    using Lifetime = typename detail::ResolvedLifetime<Index, typename Chosen::Lifetime>::type;
    using Handles = typename Chosen::Handles;

public:
    using key_type = Key;
    using Handle = typename Handles::template Shared<Resource>;
    using Factory = typename Handles::template Function<Handle(const Key&)>;

    // The factory is called with the key on a miss and returns the new resource's handle,
    // or anything that converts to it. An empty factory (Factory(), a null function
    // pointer, an empty std::function) makes a cache that hands out empty handles and
    // records nothing. Allocates the store (and, with StdHandles, the factory); throws
    // what those allocations throw.
    template <class Callable,
              class = std::enable_if_t<!std::is_same<std::decay_t<Callable>, RessourceCache>::value>>
    explicit RessourceCache(Callable&& givenFactory) : factory(adopt(std::forward<Callable>(givenFactory))) {}

    // Releases the factory, then the entries; resources alive elsewhere live on, and may
    // be released after the cache has gone, on any thread. No get or count may be running
    // on the cache meanwhile, whatever its index. Linear in the number of entries.
    ~RessourceCache() = default;

    RessourceCache(const RessourceCache&) = delete;
    RessourceCache& operator=(const RessourceCache&) = delete;

    // The live resource for `key`, or a new one from the factory when there is none.
    // If the factory or the bookkeeping throws, the exception propagates and the cache
    // is as it was before the call.
    //
    // Cost of a hit: one lookup (O(log n) key comparisons for OrderedIndex, O(1) expected
    // for the hashed ones) and the promotion of a weak reference; no allocation. A miss adds
    // the factory and one entry's allocation. Thread safety: that of the index. With
    // ConcurrentHashedIndex or StripedHashedIndex any number of threads may call it at once
    // (a hit takes no lock, or its key's stripe's alone), and concurrent misses on one key
    // run the factory once.
    //
    // A hit must cost what a bare find and lock cost, and a call that the compiler declines
    // to inline costs about a tenth more: so the hit is forced inline and the miss, which
    // allocates anyway, is kept out of line.
    BOOST_FORCEINLINE Handle get(const Key& key) {
        [[maybe_unused]] const typename Entries::Use inUse = entries.use();
        // One handle, returned on every path, so that a hit costs a find and a lock and
        // nothing more. The find yields an empty handle for an absent or expired key.
        Handle resource = entries.find(key);
        if (!resource && factory) resource = create(key);
        return resource;
    }

    // How many resources obtained through this cache are alive now. Linear in the number
    // of keys ever asked for with KeepExpired, constant with ReclaimExpired. With either
    // thread-safe index it may be called from any thread; it then reads a counter that
    // misses and deaths keep, exact whenever no get or release is under way.
    int count() const {
        [[maybe_unused]] const typename Entries::Use inUse = entries.use();
        return entries.count();
    }

private:
    using Entries = typename Index::template StoreFor<Key, Resource, Lifetime, Handles>::type;

    // boost::function calls a boost::ref'd callable; a std::ref does the same for either
    // family of handles.
    template <class Callable>
    static Factory adopt(Callable&& given) {
        if constexpr (detail::IsBoostReference<std::decay_t<Callable>>::value) {
            return adopt(std::ref(given.get()));
        } else {
            return adoptCallable(std::forward<Callable>(given));
        }
    }

    template <class Callable>
    static Factory adoptCallable(Callable&& given) {
        using Given = std::decay_t<Callable>;
        constexpr bool callable = std::is_invocable<Given&, const Key&>::value;
        static_assert(callable, "registry::RessourceCache: the factory must be callable with a const Key&");
        constexpr bool converts = std::is_invocable_r<Handle, Given&, const Key&>::value;
        static_assert(
            !callable || converts,
            "registry::RessourceCache: the factory's result must convert to the cache's Handle, "
            "a std::shared_ptr<Resource> with registry::StdHandles or a boost::shared_ptr<Resource> "
            "with registry::BoostHandles (the default)");
        constexpr bool storable = Handles::acceptsMoveOnlyFactory || std::is_copy_constructible<Given>::value;
        static_assert(storable,
                      "registry::RessourceCache: boost::function copies its factory, and this one cannot be "
                      "copied: choose registry::StdHandles, which takes move-only factories");
        if constexpr (callable && converts && storable) {
            if (detail::isEmptyCallable(given)) return Factory();
            return Factory(std::forward<Callable>(given));
        } else {
            return Factory();
        }
    }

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

}  // namespace registry

#endif  // REGISTRY_RESSOURCECACHE_HPP
