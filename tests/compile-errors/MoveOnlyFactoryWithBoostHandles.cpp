// A factory that owns a std::unique_ptr, given to a cache with Boost handles, whose
// boost::function must copy it. With WITH_FAULT=0 the cache takes registry::StdHandles, as
// the message advises, and the same factory must compile cleanly.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <registry/BoostHandles.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>

struct Options : registry::CacheOptions {
#if WITH_FAULT
    using Handles = registry::BoostHandles;
#else
    using Handles = registry::StdHandles;
#endif
};
using Cache = registry::RessourceCache<std::string, std::size_t, Options>;

int main() {
    auto unit = std::make_unique<std::size_t>(2);
    Cache cache([unit = std::move(unit)](const std::string& name) {
        // Either family's handle, whichever the options chose.
        return Cache::Handle(new std::size_t(name.size() * *unit));  // NOLINT(modernize-make-shared)
    });
    const Cache::Handle held = cache.get("icon");
    return cache.count() == 1 && held ? 0 : 1;
}
