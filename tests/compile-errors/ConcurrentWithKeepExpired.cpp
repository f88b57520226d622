// A thread-safe cache (INDEX names which one) told to keep expired entries, which neither
// thread-safe index does. With WITH_FAULT=0 it names registry::ReclaimExpired, as the message advises, and
// must compile cleanly.
#include <cstddef>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/KeepExpired.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StripedHashedIndex.hpp>

struct Options : registry::CacheOptions {
#ifdef INDEX
    using Index = INDEX;
#else
    using Index = registry::ConcurrentHashedIndex;
#endif
#if WITH_FAULT
    using Lifetime = registry::KeepExpired;
#else
    using Lifetime = registry::ReclaimExpired;
#endif
};

int main() {
    registry::RessourceCache<std::string, std::size_t, Options> cache(
        [](const std::string& name) { return boost::make_shared<std::size_t>(name.size()); });
    const boost::shared_ptr<std::size_t> held = cache.get("icon");
    return cache.count() == 1 && held ? 0 : 1;
}
