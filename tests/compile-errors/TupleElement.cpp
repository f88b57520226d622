// A boost::tuple key whose second element lacks what the index (INDEX) needs of it: its
// operator< with WITHOUT_LESS, its hash_value with WITHOUT_HASH, its operator== with
// WITHOUT_EQUAL, when built with WITH_FAULT=1. With WITH_FAULT=0 the element has all three,
// and the same cache must compile cleanly; this file leaves out
// <boost/tuple/tuple_comparison.hpp> on purpose, since the cache must compare tuples itself.
#include <cstddef>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StripedHashedIndex.hpp>

struct Size {
    int pixels;
};
#if !(WITH_FAULT && defined(WITHOUT_LESS))
bool operator<(const Size& left, const Size& right) {
    return left.pixels < right.pixels;
}
#endif
#if !(WITH_FAULT && defined(WITHOUT_EQUAL))
bool operator==(const Size& left, const Size& right) {
    return left.pixels == right.pixels;
}
#endif
#if !(WITH_FAULT && defined(WITHOUT_HASH))
std::size_t hash_value(const Size& size) {
    return static_cast<std::size_t>(size.pixels);
}
#endif

using Key = boost::tuple<std::string, Size>;

struct Options : registry::CacheOptions {
#ifdef INDEX
    using Index = INDEX;
#else
    using Index = registry::OrderedIndex;
#endif
};

int main() {
    registry::RessourceCache<Key, int, Options> cache(
        [](const Key& key) { return boost::make_shared<int>(key.get<1>().pixels); });
    const boost::shared_ptr<int> held = cache.get(Key("icon", Size{16}));
    return cache.count() == 1 && held ? 0 : 1;
}
