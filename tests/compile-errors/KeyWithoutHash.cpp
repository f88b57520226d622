// A key that a hashed index cannot hash (INDEX names which one). Built with WITH_FAULT=1 it
// has no hash_value; with WITH_FAULT=0 it has one, and the same cache must compile cleanly.
#include <cstddef>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StripedHashedIndex.hpp>

struct Key {
    int id;
};
bool operator==(const Key& left, const Key& right) {
    return left.id == right.id;
}
#if !WITH_FAULT
std::size_t hash_value(const Key& key) {
    return static_cast<std::size_t>(key.id);
}
#endif

struct Options : registry::CacheOptions {
#ifdef INDEX
    using Index = INDEX;
#else
    using Index = registry::HashedIndex;
#endif
};

int main() {
    registry::RessourceCache<Key, int, Options> cache(
        [](const Key& key) { return boost::make_shared<int>(key.id); });
    const boost::shared_ptr<int> held = cache.get(Key{1});
    return cache.count() == 1 && held ? 0 : 1;
}
