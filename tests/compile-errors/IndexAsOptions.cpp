// An index given where the options go, as the cache's third argument once was. With
// WITH_FAULT=0 the options derive from registry::CacheOptions and name the index, as the
// message advises, and must compile cleanly.
#include <cstddef>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/HashedIndex.hpp>
#include <registry/RessourceCache.hpp>

struct Options : registry::CacheOptions {
    using Index = registry::HashedIndex;
};
#if WITH_FAULT
using Cache = registry::RessourceCache<std::string, std::size_t, registry::HashedIndex>;
#else
using Cache = registry::RessourceCache<std::string, std::size_t, Options>;
#endif

int main() {
    Cache cache([](const std::string& name) { return boost::make_shared<std::size_t>(name.size()); });
    const boost::shared_ptr<std::size_t> held = cache.get("icon");
    return cache.count() == 1 && held ? 0 : 1;
}
