// A factory that returns a std::shared_ptr to a cache with the default, Boost handles. With
// WITH_FAULT=0 the cache takes registry::StdHandles, as the message advises, and the same
// factory must compile cleanly.
#include <cstddef>
#include <memory>
#include <string>

#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>

struct Options : registry::CacheOptions {
#if !WITH_FAULT
    using Handles = registry::StdHandles;
#endif
};

std::shared_ptr<std::size_t> measure(const std::string& name) {
    return std::make_shared<std::size_t>(name.size());
}

int main() {
    registry::RessourceCache<std::string, std::size_t, Options> cache(measure);
    const auto held = cache.get("icon");
    return cache.count() == 1 && held ? 0 : 1;
}
