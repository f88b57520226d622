// HashedMap: what the stores use of a map (find, try_emplace, erase, size, and entries whose
// `second` may be assigned), over the hashed index of Boost.MultiIndex, as Boost.Flyweight's
// hashed factory uses it. An insertion that throws leaves the table as it was, the guarantee
// that the cache's get passes on to its callers; an entry stays where it is until it is
// erased, whatever is inserted meanwhile.
#ifndef REGISTRY_DETAIL_HASHEDMAP_HPP
#define REGISTRY_DETAIL_HASHEDMAP_HPP

#include <cstddef>
#include <functional>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

namespace registry::detail {

template <class Key, class Value, class Hash>
class HashedMap {
public:
    struct Entry {
        Key first;
        // Not part of the index: it may change while the entry stays where it is.
        mutable Value second;
    };

private:
    using Table = boost::multi_index_container<
        Entry, boost::multi_index::indexed_by<boost::multi_index::hashed_unique<
                   boost::multi_index::member<Entry, Key, &Entry::first>, Hash, std::equal_to<Key>>>>;

public:
    using value_type = Entry;
    using iterator = typename Table::const_iterator;

    iterator begin() const { return entries.begin(); }
    iterator end() const { return entries.end(); }
    iterator find(const Key& key) const { return entries.find(key); }
    std::size_t size() const { return entries.size(); }
    void erase(iterator entry) { entries.erase(entry); }

    // As std::map's: the key is copied only when no entry has it yet.
    std::pair<iterator, bool> try_emplace(const Key& key, const Value& value) {
        const iterator found = entries.find(key);
        if (found != entries.end()) return {found, false};
        return entries.insert(Entry{key, value});
    }

private:
    Table entries;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_HASHEDMAP_HPP
