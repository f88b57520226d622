// An asynchronous or a batch get (CALL names which) on a single-threaded cache, which cannot
// tell a get that waits of another thread's work on its key. With WITH_FAULT=0 the cache takes
// registry::StripedHashedIndex, as the message advises, and must compile cleanly.
#include <cstddef>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/HashedIndex.hpp>
#include <registry/LoadTask.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StripedHashedIndex.hpp>

struct Options : registry::CacheOptions {
#if WITH_FAULT
    using Index = registry::HashedIndex;
#else
    using Index = registry::StripedHashedIndex;
#endif
};

int main() {
    using Handle = boost::shared_ptr<std::size_t>;
    registry::RessourceCache<std::string, std::size_t, Options> cache(
        [](const std::string& name) { return boost::make_shared<std::size_t>(name.size()); });
    const Handle held = cache.get("icon");
#if BATCH
    const std::vector<Handle> got =
        cache.getAll(std::vector<std::string>{"icon"},
                     [](const std::vector<std::string>&) { return std::vector<Handle>(); });
    return got.size() == 1 && got[0] == held ? 0 : 1;
#elif WITH_FAULT
    cache.getAsync(std::string("icon"), [](const registry::LoadTask& task) { task(); });
    return held ? 0 : 1;
#else
    auto pending = cache.getAsync(std::string("icon"), [](const registry::LoadTask& task) { task(); });
    return pending.ready() && pending.get() == held ? 0 : 1;
#endif
}
