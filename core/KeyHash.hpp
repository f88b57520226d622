// KeyHash: the hash that the hashed indexes use unless told otherwise. A boost::tuple key
// hashes its elements in order; any other key hashes as boost::hash does (its hash_value).
// It is not a strong hash: it only has to spread keys over a table.
#ifndef CORE_KEYHASH_HPP
#define CORE_KEYHASH_HPP

#include <cstddef>
#include <type_traits>

#include <boost/functional/hash.hpp>
#include <boost/tuple/tuple.hpp>

struct KeyHash {
    template <class Key>
    std::size_t operator()(const Key& key) const {
        std::size_t seed = 0;
        if constexpr (isTuple<Key>()) {
            combineElements(seed, key);
        } else {
            boost::hash_combine(seed, key);
        }
        return seed;
    }

private:
    template <class Head, class Tail>
    static std::true_type tupleTest(const boost::tuples::cons<Head, Tail>*);
    static std::false_type tupleTest(const void*);

    template <class Key>
    static constexpr bool isTuple() {
        return decltype(tupleTest(static_cast<const Key*>(nullptr)))::value;
    }

    template <class Head, class Tail>
    static void combineElements(std::size_t& seed, const boost::tuples::cons<Head, Tail>& elements) {
        boost::hash_combine(seed, elements.get_head());
        if constexpr (!std::is_same<Tail, boost::tuples::null_type>::value)
            combineElements(seed, elements.get_tail());
    }
};

#endif  // CORE_KEYHASH_HPP
