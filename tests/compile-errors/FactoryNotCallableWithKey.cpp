// A factory that takes the key by non-const reference, which the cache cannot give it. With
// WITH_FAULT=0 it takes a const reference, and the same cache must compile cleanly.
#include <cstddef>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/RessourceCache.hpp>

#if WITH_FAULT
boost::shared_ptr<std::size_t> measure(std::string& name) {
    return boost::make_shared<std::size_t>(name.size());
}
#else
boost::shared_ptr<std::size_t> measure(const std::string& name) {
    return boost::make_shared<std::size_t>(name.size());
}
#endif

int main() {
    registry::RessourceCache<std::string, std::size_t> cache(measure);
    const boost::shared_ptr<std::size_t> held = cache.get("icon");
    return cache.count() == 1 && held ? 0 : 1;
}
