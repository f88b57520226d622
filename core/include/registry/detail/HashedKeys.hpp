// HashedKeys: how HashedIndex finds a key, by its hash and operator==, for either lifetime: a
// HashedMap of weak references for the store that keeps expired entries, and an intrusive hash
// table of entries for the store that reclaims them. Not an index of its own; it owns no entry.
#ifndef REGISTRY_DETAIL_HASHEDKEYS_HPP
#define REGISTRY_DETAIL_HASHEDKEYS_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/intrusive/options.hpp>
#include <boost/intrusive/unordered_set.hpp>
#include <boost/intrusive/unordered_set_hook.hpp>

#include "registry/detail/HashedMap.hpp"

namespace registry::detail {

template <class Key, class Hash>
struct HashedKeys {
    template <class Value>
    using Map = HashedMap<Key, Value, Hash>;

    // What an entry of Entries derives from: its chain's link and its key's hash, so that a
    // lookup compares the key only with keys of the very same hash, and growing the table
    // calls none of the user's code.
    using Hook =
        boost::intrusive::unordered_set_base_hook<boost::intrusive::store_hash<true>,
                                                  boost::intrusive::link_mode<boost::intrusive::normal_link>>;

    // A hash table of entries linked through their Hook and found by their `key`; its buckets
    // double once there are as many entries, so that chains hold one entry on average. It
    // links and unlinks the entries its owner makes; whoever ends them unlinks them first.
    template <class Entry>
    class Entries {
        struct KeyOf {
            using type = Key;
            const Key& operator()(const Entry& entry) const noexcept { return entry.key; }
        };
        using Table = boost::intrusive::unordered_set<
            Entry, boost::intrusive::key_of_value<KeyOf>, boost::intrusive::hash<Hash>,
            boost::intrusive::equal<std::equal_to<Key>>, boost::intrusive::power_2_buckets<true>,
            boost::intrusive::compare_hash<true>, boost::intrusive::constant_time_size<true>>;
        using Bucket = typename Table::bucket_type;
        // A hash known already, so that a miss hashes its key once, for its lookup and its claim.
        struct Known {
            std::size_t hash;
            std::size_t operator()(const Key& /*key*/) const noexcept { return hash; }
        };
        using Buckets = typename Table::bucket_traits;

        static constexpr std::size_t initialBuckets = 8;

    public:
        Entries() : buckets(new Bucket[initialBuckets]), table(Buckets(buckets.get(), initialBuckets)) {}
        Entries(const Entries&) = delete;
        Entries& operator=(const Entries&) = delete;
        ~Entries() = default;

        std::size_t hashOf(const Key& key) const { return table.hash_function()(key); }

        // The entry of `key`, whose hash is `hash`, or null.
        Entry* find(const Key& key, std::size_t hash) {
            const auto found = table.find(key, Known{hash}, table.key_eq());
            return found == table.end() ? nullptr : &*found;
        }

        // The entry of `key`, whose hash is `hash`, and false; or a new one, make()'s, linked
        // in, and true. If the comparison, the buckets' growth or make() throws, the table finds
        // what it found before.
        template <class Make>
        std::pair<Entry*, bool> findOrAdd(const Key& key, std::size_t hash, Make&& make) {
            // Grown first: a growth between the check and the commit would spoil the place.
            if (table.size() >= table.bucket_count()) grow();
            typename Table::insert_commit_data place;
            const auto found = table.insert_check(key, Known{hash}, table.key_eq(), place);
            if (!found.second) return {&*found.first, false};
            Entry* const made = make();
            table.insert_commit(*made, place);
            return {made, true};
        }

        void unlink(Entry& entry) noexcept { table.erase(table.iterator_to(entry)); }

        std::size_t size() const noexcept { return table.size(); }

        // Unlinks every entry, and hands each to `end`.
        template <class End>
        void clear(End end) noexcept {
            table.clear_and_dispose(end);
        }

    private:
        // Rehashing moves the entries by their stored hashes: it cannot throw.
        void grow() {
            const std::size_t count = 2 * table.bucket_count();
            std::unique_ptr<Bucket[]> grown(new Bucket[count]);
            table.rehash(Buckets(grown.get(), count));
            buckets = std::move(grown);
        }

        // Declared first: the table links into the buckets until it ends.
        std::unique_ptr<Bucket[]> buckets;
        Table table;
    };
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_HASHEDKEYS_HPP
