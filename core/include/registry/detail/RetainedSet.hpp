// RetainedSet: the resources that a cache with KeepExpired and RetainReleased keeps alive after
// their last release, oldest release first; ResourceKeeper's, which weighs them and tells the
// listener. It destroys nothing: whatever leaves it is handed to the caller, who destroys it.
// Stores whose entries see their releases keep their retained resources in them instead
// (EntryRetention).
//
// A member being evicted stays, marked, until its evictor has destroyed it and calls
// forget(), so that a get for its key from that resource's own destructor is refused instead
// of making a second resource while the first one's destructor runs. It no longer counts
// against the bounds.
//
// The bounds hold whenever no call is under way. A keep() counts its member before its
// caller evicts, so until the caller has evicted the set may hold one member more than the
// bounds (and its weight).
#ifndef REGISTRY_DETAIL_RETAINEDSET_HPP
#define REGISTRY_DETAIL_RETAINEDSET_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "registry/RetentionLimits.hpp"
#include "registry/detail/FrequencySketch.hpp"
#include "registry/detail/NoLocking.hpp"

namespace registry::detail {

template <class Key, class Handle, class Hash, bool byHash, bool admitsByFrequency>
class RetainedSet {
    struct Record {
        Record(Key givenKey, std::size_t givenHash, std::size_t givenWeight)
            : key(std::move(givenKey)), hash(givenHash), weight(givenWeight) {}
        const Key key;
        const std::size_t hash;
        const std::size_t weight;
        // The key, which orders the records, never changes.
        mutable Handle resource;
        mutable bool evicting = false;
    };
    // Keys are found by their hash when the cache's index hashes them, and by their order
    // when it orders them: the set asks of the key only what the index already does. A
    // record keeps its key's hash, so that the key is hashed once a call.
    struct Probe {
        std::size_t hash;
        const Key& key;
    };
    struct StoredHash {
        std::size_t operator()(const Record& record) const noexcept { return record.hash; }
        std::size_t operator()(const Probe& probe) const noexcept { return probe.hash; }
    };
    struct SameKey {
        bool operator()(const Record& a, const Record& b) const { return a.key == b.key; }
        bool operator()(const Probe& probe, const Record& record) const { return probe.key == record.key; }
    };
    using Lookup = std::conditional_t<
        byHash, boost::multi_index::hashed_unique<boost::multi_index::identity<Record>, StoredHash, SameKey>,
        boost::multi_index::ordered_unique<boost::multi_index::member<Record, const Key, &Record::key>,
                                           std::less<Key>>>;
    using Records =
        boost::multi_index_container<Record,
                                     boost::multi_index::indexed_by<boost::multi_index::sequenced<>, Lookup>>;

public:
    using Position = typename Records::iterator;

    // busy: key's resource is being evicted, its destructor running.
    enum class Taken { resource, absent, busy };

    // A member leaving the set: its resource, for the evictor to destroy, then forget().
    struct Victim {
        Position position;
        Handle resource;
        const Key& key() const { return position->key; }
    };

    // Allocates the sketch, if any; throws std::bad_alloc.
    explicit RetainedSet(RetentionLimits givenLimits) : bounds(givenLimits), sketch(sketchFor(givenLimits)) {}

    // A miss looks here before it calls the factory: moves key's resource out of the set into
    // `taken`, unless it is being evicted.
    Taken take(const Key& key, Handle& taken) {
        const std::size_t hash = hashOf(key);
        if constexpr (admitsByFrequency) recordUse(hash);
        auto& byKey = records.template get<1>();
        const auto found = lookUp(hash, key);
        if (found == byKey.end()) return Taken::absent;
        if (found->evicting) return Taken::busy;
        taken = std::move(found->resource);
        uncount(*found);
        byKey.erase(found);
        return Taken::resource;
    }

    // Whether the set holds a resource for `key` that is not being evicted.
    bool holds(const Key& key) const {
        const auto found = lookUp(hashOf(key), key);
        return found != records.template get<1>().end() && !found->evicting;
    }

    // A release offers its resource: the set keeps it, moved from `released`, as its newest
    // member, unless the set is closed, the resource alone outweighs the bounds, the policy
    // refuses it, or the set's allocation fails; then `released` is left as it was. A member
    // may now be over the bounds: the caller evicts until evict() finds none.
    bool keep(const Key& key, Handle& released, std::size_t weight) noexcept {
        if (closed || bounds.count == 0 || weight > bounds.weight) return false;
        const std::size_t hash = hashOf(key);
        if constexpr (admitsByFrequency) {
            if (!admits(hash, weight)) return false;
        }
        try {
            const auto inserted = records.emplace_back(key, hash, weight);
            if (!inserted.second) return false;
            inserted.first->resource = std::move(released);
        } catch (...) {
            return false;
        }
        ++members;
        weightHeld += weight;
        return true;
    }

    // Marks the oldest member that must go as being evicted and hands out its resource: one
    // over the bounds or, when `everything`, any. None left to evict: nothing.
    std::optional<Victim> evict(bool everything) noexcept {
        if (!everything && !overBounds()) return std::nullopt;
        const Position oldest = oldestMember();
        if (oldest == records.end()) return std::nullopt;
        oldest->evicting = true;
        uncount(*oldest);
        return Victim{oldest, std::move(oldest->resource)};
    }

    // The victim's resource is gone: its key may be made anew.
    void forget(const Victim& victim) noexcept { records.erase(victim.position); }

    // From now on nothing is kept: the cache is going.
    void close() noexcept { closed = true; }

    // New bounds, from the next keep on; the caller evicts down to them.
    void limit(RetentionLimits given) noexcept { bounds = given; }
    RetentionLimits limits() const noexcept { return bounds; }

    std::size_t size() const noexcept { return members; }
    std::size_t weight() const noexcept { return weightHeld; }

private:
    static std::optional<FrequencySketch<NoLocking::Atomic<std::uint8_t>>> sketchFor(RetentionLimits limits) {
        if constexpr (admitsByFrequency)
            return FrequencySketch<NoLocking::Atomic<std::uint8_t>>(limits.count);
        return std::nullopt;
    }

    // What finds the key and counts it in the sketch: nothing, where neither needs it, so
    // that a key of an ordered index needs no hash unless FrequencyAdmitted asks for one.
    static std::size_t hashOf(const Key& key) {
        if constexpr (byHash || admitsByFrequency) {
            return Hash()(key);
        } else {
            static_cast<void>(key);
            return 0;
        }
    }

    auto lookUp(std::size_t hash, const Key& key) const {
        const auto& byKey = records.template get<1>();
        if constexpr (byHash) {
            return byKey.find(Probe{hash, key}, StoredHash(), SameKey());
        } else {
            static_cast<void>(hash);
            return byKey.find(key);
        }
    }

    bool overBounds() const noexcept { return members > bounds.count || weightHeld > bounds.weight; }

    Position oldestMember() const noexcept {
        auto member = records.begin();
        while (member != records.end() && member->evicting) ++member;
        return member;
    }

    // The sketch is halved once a sample of uses has been recorded, and again at each half
    // sample after.
    void recordUse(std::size_t hash) noexcept {
        sketch->record(hash);
        if (++recorded < sketch->sampleSize()) return;
        sketch->halve();
        recorded /= 2;
    }

    // A full set admits a newcomer only if its key has come back more often than that of
    // the member it would push out first: the oldest.
    bool admits(std::size_t hash, std::size_t weight) const noexcept {
        const bool full =
            members >= bounds.count || weightHeld > bounds.weight || weight > bounds.weight - weightHeld;
        if (!full) return true;
        const Position oldest = oldestMember();
        if (oldest == records.end()) return true;
        return sketch->estimate(hash) > sketch->estimate(oldest->hash);
    }

    void uncount(const Record& record) noexcept {
        --members;
        weightHeld -= record.weight;
    }

    Records records;
    RetentionLimits bounds;
    std::optional<FrequencySketch<NoLocking::Atomic<std::uint8_t>>> sketch;
    // The uses recorded in the sketch since it was last halved, and half a sample before that.
    std::size_t recorded = 0;
    // The members not being evicted, and what they weigh.
    std::size_t members = 0;
    std::size_t weightHeld = 0;
    bool closed = false;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RETAINEDSET_HPP
