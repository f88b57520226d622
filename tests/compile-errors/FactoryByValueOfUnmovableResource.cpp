// A factory that returns by value a resource that cannot be moved into the cache's entry. With
// WITH_FAULT=0 the resource can be moved, as the message advises, and the same factory must
// compile cleanly.
#include <cstddef>
#include <string>

#include <registry/ReclaimExpired.hpp>
#include <registry/RessourceCache.hpp>

struct Options : registry::CacheOptions {
    using Lifetime = registry::ReclaimExpired;
};

struct Glyphs {
    explicit Glyphs(std::size_t count) : count(count) {}
#if WITH_FAULT
    Glyphs(Glyphs&&) = delete;
#endif
    std::size_t count;
};

Glyphs load(const std::string& name) {
    return Glyphs(name.size());
}

int main() {
    registry::RessourceCache<std::string, Glyphs, Options> cache(load);
    const auto held = cache.get("font");
    return cache.count() == 1 && held && held->count == 4 ? 0 : 1;
}
