// A visit on a thread-safe cache whose entries were not made for visits (INDEX names which
// index). With WITH_FAULT=0 the options name registry::AllowVisits, as the message advises,
// and it must compile cleanly.
#include <cstddef>
#include <string>

#include <boost/make_shared.hpp>

#include <registry/AllowVisits.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StripedHashedIndex.hpp>

struct Options : registry::CacheOptions {
#ifdef INDEX
    using Index = INDEX;
#else
    using Index = registry::ConcurrentHashedIndex;
#endif
#if !WITH_FAULT
    using Visits = registry::AllowVisits;
#endif
};

int main() {
    registry::RessourceCache<std::string, std::size_t, Options> cache(
        [](const std::string& name) { return boost::make_shared<std::size_t>(name.size()); });
    const auto held = cache.get("icon");
    std::size_t seen = 0;
    const bool visited = cache.visit("icon", [&seen](const std::size_t& size) { seen = size; });
    return visited && held && seen == 4 ? 0 : 1;
}
