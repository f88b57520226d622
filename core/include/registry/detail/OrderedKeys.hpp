// OrderedKeys: how OrderedIndex finds a key, by its operator<, for either lifetime: a std::map
// of weak references for the store that keeps expired entries, and an intrusive tree of
// entries for the store that reclaims them. Not an index of its own; it owns no entry.
#ifndef REGISTRY_DETAIL_ORDEREDKEYS_HPP
#define REGISTRY_DETAIL_ORDEREDKEYS_HPP

#include <cstddef>
#include <functional>
#include <map>
#include <utility>

#include <boost/intrusive/options.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/intrusive/set_hook.hpp>

namespace registry::detail {

template <class Key>
struct OrderedKeys {
    template <class Value>
    using Map = std::map<Key, Value, std::less<Key>>;

    // What an entry of Entries derives from: the tree's links.
    using Hook = boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

    // A red-black tree of entries linked through their Hook and ordered by their `key`. It
    // links and unlinks the entries its owner makes; whoever ends them unlinks them first.
    template <class Entry>
    class Entries {
        struct KeyOf {
            using type = Key;
            const Key& operator()(const Entry& entry) const noexcept { return entry.key; }
        };
        using Tree = boost::intrusive::set<Entry, boost::intrusive::key_of_value<KeyOf>,
                                           boost::intrusive::compare<std::less<Key>>,
                                           boost::intrusive::constant_time_size<true>>;

    public:
        // A tree needs no hash: 0 for every key, which find() and findOrAdd() ignore.
        static constexpr std::size_t hashOf(const Key& /*key*/) noexcept { return 0; }

        Entry* find(const Key& key, std::size_t /*hash*/) {
            const auto found = tree.find(key);
            return found == tree.end() ? nullptr : &*found;
        }

        // The entry of `key`, and false; or a new one, make()'s, linked in, and true. If the
        // comparison or make() throws, the tree is as it was.
        template <class Make>
        std::pair<Entry*, bool> findOrAdd(const Key& key, std::size_t /*hash*/, Make&& make) {
            typename Tree::insert_commit_data place;
            const auto found = tree.insert_check(key, place);
            if (!found.second) return {&*found.first, false};
            Entry* const made = make();
            tree.insert_commit(*made, place);
            return {made, true};
        }

        void unlink(Entry& entry) noexcept { tree.erase(tree.iterator_to(entry)); }

        std::size_t size() const noexcept { return tree.size(); }

        // Unlinks every entry, and hands each to `end`.
        template <class End>
        void clear(End end) noexcept {
            tree.clear_and_dispose(end);
        }

    private:
        Tree tree;
    };
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ORDEREDKEYS_HPP
