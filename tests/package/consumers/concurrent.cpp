// A program on the thread-safe option (registry::concurrent, or the pkg-config module
// ressource-registry-concurrent): threads asking for one key at once share one resource,
// and once all let go, waitForDroppedEntries() leaves the cache empty. It prints the version
// it was built with.
#include <registry/CacheOptions.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/Version.hpp>

#include <iostream>
#include <thread>
#include <vector>

struct Options : registry::CacheOptions {
    using Index = registry::ConcurrentHashedIndex;
};
using Cache = registry::RessourceCache<int, int, Options>;

Cache::Handle make(const int& key) {
    return Cache::Handle(new int(key));
}

int main() {
    Cache cache(&make);
    std::vector<Cache::Handle> got(4);
    std::vector<std::thread> threads;
    threads.reserve(got.size());
    for (Cache::Handle& handle : got) threads.emplace_back([&cache, &handle] { handle = cache.get(7); });
    for (std::thread& thread : threads) thread.join();
    bool shared = cache.count() == 1;
    for (const Cache::Handle& handle : got) shared = shared && handle == got.front() && *handle == 7;
    got.clear();
    registry::waitForDroppedEntries();
    const bool reclaimed = cache.count() == 0;
    std::cout << REGISTRY_VERSION_STRING << (shared && reclaimed ? " shared reclaimed\n" : " wrong\n");
    return shared && reclaimed ? 0 : 1;
}
