// A key that the default, ordered index cannot order. Built with WITH_FAULT=1 it has no
// operator<; with WITH_FAULT=0 it has one, and the same cache must compile cleanly.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/RessourceCache.hpp>

struct Key {
    int id;
};
#if !WITH_FAULT
bool operator<(const Key& left, const Key& right) {
    return left.id < right.id;
}
#endif

int main() {
    registry::RessourceCache<Key, int> cache([](const Key& key) { return boost::make_shared<int>(key.id); });
    const boost::shared_ptr<int> held = cache.get(Key{1});
    return cache.count() == 1 && held ? 0 : 1;
}
