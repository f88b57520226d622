// HashedIndex: keeps a cache's entries in a hash table (Abseil's flat_hash_map) instead of
// a std::map. Needs Abseil (target registry::hashed); it is for one thread at a time.
//
// The key needs operator== and a hash: KeyHash covers boost::tuple keys and any key that
// boost::hash knows; another Hash may be named.
#ifndef CORE_HASHEDINDEX_HPP
#define CORE_HASHEDINDEX_HPP

#include <functional>

#include <absl/container/flat_hash_map.h>
#include <boost/weak_ptr.hpp>

#include "core/KeepExpired.hpp"
#include "core/KeyHash.hpp"

template <class Hash = KeyHash>
struct BasicHashedIndex {
    template <class Key, class Value>
    using Map = absl::flat_hash_map<Key, Value, Hash, std::equal_to<Key>>;

    template <class Key, class Resource, class Lifetime>
    using Store = typename Lifetime::template Store<Key, Resource, Map<Key, boost::weak_ptr<Resource>>>;

    using DefaultLifetime = KeepExpired;
};

using HashedIndex = BasicHashedIndex<>;

#endif  // CORE_HASHEDINDEX_HPP
