// KeyHash: the hash that the hashed indexes use unless told otherwise. A boost::tuple key
// combines its elements' hashes in order; any other key hashes as boost::hash does (its
// hash_value), or, where it has none, as std::hash does. It is not a strong hash: it only
// has to spread keys over a table.
#ifndef REGISTRY_KEYHASH_HPP
#define REGISTRY_KEYHASH_HPP

#include <cstddef>
#include <type_traits>

#include <boost/functional/hash.hpp>
#include <boost/tuple/tuple.hpp>

#include "registry/detail/KeyRequirements.hpp"

namespace registry {

struct KeyHash {
    // Callable only for the keys it can hash, so that an index can say which key it refuses.
    // Linear in the key's size (a list key hashes every element); allocates nothing; as
    // thread-safe as the elements' own hashes, which for the standard types means always.
    template <class Key, class = std::enable_if_t<detail::keyMeets<detail::HasHash, Key>()>>
    std::size_t operator()(const Key& key) const {
        std::size_t seed = 0;
        if constexpr (detail::isTuple<Key>()) {
            combineElements(seed, key);
        } else {
            boost::hash_combine(seed, detail::hashOf(key));
        }
        return seed;
    }

private:
    template <class Head, class Tail>
    static void combineElements(std::size_t& seed, const boost::tuples::cons<Head, Tail>& elements) {
        boost::hash_combine(seed, detail::hashOf(elements.get_head()));
        if constexpr (!std::is_same<Tail, boost::tuples::null_type>::value)
            combineElements(seed, elements.get_tail());
    }
};

}  // namespace registry

#endif  // REGISTRY_KEYHASH_HPP
