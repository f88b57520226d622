// A program on registry::core alone, as a consumer of the installed package builds it with
// pkg-config and a parent project that adds the source tree builds it with CMake: a key
// asked for twice gets one resource. It prints the version it was built with.
#include <registry/RessourceCache.hpp>
#include <registry/Version.hpp>

#include <iostream>

using Cache = registry::RessourceCache<int, int>;

Cache::Handle make(const int& key) {
    return Cache::Handle(new int(key));
}

int main() {
    Cache cache(&make);
    const Cache::Handle first = cache.get(7);
    const bool shared = cache.get(7) == first && *first == 7 && cache.count() == 1;
    std::cout << REGISTRY_VERSION_STRING << (shared ? " shared\n" : " not shared\n");
    return shared ? 0 : 1;
}
