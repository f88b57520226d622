// A key that FrequencyAdmitted cannot count, for it has no hash, under any index (INDEX
// names which one). Built with WITH_FAULT=1 it has no hash_value; with WITH_FAULT=0 it has
// one, and the same cache must compile cleanly. The ordered index needs no hash of its own,
// so the retention's message is the one; a hashed index says first that it cannot hash.
#include <cstddef>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/FrequencyAdmitted.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/StripedHashedIndex.hpp>

struct Key {
    int id;
};
bool operator<(const Key& left, const Key& right) {
    return left.id < right.id;
}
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
    using Index = registry::OrderedIndex;
#endif
    using Retention = registry::RetainReleased<registry::FrequencyAdmitted>;
};

int main() {
    registry::RessourceCache<Key, int, Options> cache(
        [](const Key& key) { return boost::make_shared<int>(key.id); }, registry::RetentionLimits(2));
    cache.get(Key{1}).reset();
    const boost::shared_ptr<int> again = cache.getIfPresent(Key{1});
    cache.setRetentionLimits(registry::RetentionLimits(1));
    return cache.count() == 1 && again && cache.retainedCount() == 0 ? 0 : 1;
}
