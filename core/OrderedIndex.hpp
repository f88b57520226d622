// OrderedIndex: keeps a cache's entries in a std::map ordered by the key's operator<.
// The default index; it needs nothing beyond the standard library and Boost.
#ifndef CORE_ORDEREDINDEX_HPP
#define CORE_ORDEREDINDEX_HPP

#include <functional>
#include <map>

#include <boost/weak_ptr.hpp>

#include "core/KeepExpired.hpp"

struct OrderedIndex {
    template <class Key, class Value>
    using Map = std::map<Key, Value, std::less<Key>>;

    template <class Key, class Resource, class Lifetime>
    using Store = typename Lifetime::template Store<Key, Resource, Map<Key, boost::weak_ptr<Resource>>>;

    using DefaultLifetime = KeepExpired;
};

#endif  // CORE_ORDEREDINDEX_HPP
