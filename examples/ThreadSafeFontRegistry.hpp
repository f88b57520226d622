// A font registry that any number of threads share: the cache's thread-safe option, which
// is hashed and reclaims the entry of every font that is unloaded, so the registry holds
// exactly the fonts in use however many faces and sizes a long-running program meets.
#ifndef EXAMPLES_THREADSAFEFONTREGISTRY_HPP
#define EXAMPLES_THREADSAFEFONTREGISTRY_HPP

#include <registry/CacheOptions.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include "FontRegistry.hpp"

namespace fonts {

class ThreadSafeFontRegistry {
public:
    struct Options : registry::CacheOptions {
        using Index = registry::ConcurrentHashedIndex;
    };
    using Cache = registry::RessourceCache<FontKey, Font, Options>;
    using Handle = Cache::Handle;

    ThreadSafeFontRegistry() : cache(&ThreadSafeFontRegistry::load) {}

    // Threads that ask for one key at once get one font, loaded once; a font being unloaded
    // on another thread is waited for, never loaded twice.
    Handle get(const FontKey& key) { return cache.get(key); }
    // How many fonts are loaded now; every entry of the cache is one of them.
    int loaded() const { return cache.count(); }

private:
    static Handle load(const FontKey& key) { return Handle(new Font(key)); }

    Cache cache;
};

}  // namespace fonts

#endif  // EXAMPLES_THREADSAFEFONTREGISTRY_HPP
