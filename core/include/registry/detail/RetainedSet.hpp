// RetainedSet: the resources a cache with RetainReleased keeps alive after their last
// release, with the order they were released in; ResourceKeeper's, which holds the policy's
// bounds and tells the listener. It destroys nothing: whatever leaves it is handed to the
// caller, who destroys it with no lock held.
//
// Members are ordered oldest release first. A member being evicted stays, marked, until its
// evictor has destroyed it and calls forget(), so that a get for its key waits instead of
// making a second resource while the first one's destructor runs. It no longer counts
// against the bounds.
#ifndef REGISTRY_DETAIL_RETAINEDSET_HPP
#define REGISTRY_DETAIL_RETAINEDSET_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "registry/RetentionLimits.hpp"
#include "registry/detail/FrequencySketch.hpp"

namespace registry::detail {

// Keys are looked up by their hash when the cache's index hashes them, and by their order
// when it orders them: the set asks of the key only what the index already does.
template <class Key, class Hash, bool byHash>
struct RetainedLookup {
    template <class Record, const Key Record::*member>
    using type = boost::multi_index::hashed_unique<boost::multi_index::member<Record, const Key, member>,
                                                   Hash, std::equal_to<Key>>;
};
template <class Key, class Hash>
struct RetainedLookup<Key, Hash, false> {
    template <class Record, const Key Record::*member>
    using type = boost::multi_index::ordered_unique<boost::multi_index::member<Record, const Key, member>,
                                                    std::less<Key>>;
};

template <class Key, class Handle, class Hash, bool byHash, bool admitsByFrequency, class Locking>
class RetainedSet {
    struct Record {
        Record(Key givenKey, std::size_t givenWeight) : key(std::move(givenKey)), weight(givenWeight) {}
        const Key key;
        std::size_t weight;
        // The set's lock guards these; the key, which orders the set, never changes.
        mutable Handle resource;
        mutable bool evicting = false;
        mutable typename Locking::Thread evictor{};
    };
    using Records = boost::multi_index_container<
        Record, boost::multi_index::indexed_by<
                    boost::multi_index::sequenced<>,
                    typename RetainedLookup<Key, Hash, byHash>::template type<Record, &Record::key>>>;
    using Lock = std::unique_lock<typename Locking::Mutex>;

public:
    using Position = typename Records::iterator;

    enum class Taken { resource, absent, busy };

    // A member leaving the set: its resource, for the evictor to destroy, then forget().
    struct Victim {
        Position position;
        Handle resource;
        const Key& key() const { return position->key; }
    };

    explicit RetainedSet(RetentionLimits givenLimits) : limits(givenLimits), sketch(sketchFor(givenLimits)) {}

    // A miss looks here before it calls the factory: moves key's resource out of the set into
    // `taken`. While another thread destroys key's evicted resource, calls waiting(), waits
    // for that to end, then finds nothing; on the evicting thread itself, says so (busy).
    template <class Waiting>
    Taken take(const Key& key, Handle& taken, Waiting waiting) {
        Lock lock(mutex);
        if constexpr (admitsByFrequency) sketch->record(Hash()(key));
        auto& byKey = records.template get<1>();
        auto found = byKey.find(key);
        if (found == byKey.end()) return Taken::absent;
        if (found->evicting) {
            if (found->evictor == Locking::self()) return Taken::busy;
            waiting();
            forgotten.wait(lock, [&] { return byKey.find(key) == byKey.end(); });
            return Taken::absent;
        }
        taken = std::move(found->resource);
        uncount(*found);
        byKey.erase(found);
        return Taken::resource;
    }

    // A release offers its resource: the set keeps it, moved from `released`, as its newest
    // member, unless the set is closed, the resource alone outweighs the bounds, the policy
    // refuses it, or the set's allocation fails; then `released` is left as it was. A member
    // may now be over the bounds: the caller evicts until evict() finds none.
    bool keep(const Key& key, Handle& released, std::size_t weight) noexcept {
        Lock lock(mutex);
        if (closed || limits.count == 0 || weight > limits.weight) return false;
        if constexpr (admitsByFrequency) {
            if (!admits(key, weight)) return false;
        }
        try {
            const auto inserted = records.emplace_back(key, weight);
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
        Lock lock(mutex);
        if (!everything && !overBounds()) return std::nullopt;
        const Position oldest = oldestMember();
        if (oldest == records.end()) return std::nullopt;
        oldest->evicting = true;
        oldest->evictor = Locking::self();
        uncount(*oldest);
        return Victim{oldest, std::move(oldest->resource)};
    }

    // The victim's resource is gone: its key may be made anew.
    void forget(const Victim& victim) noexcept {
        {
            Lock lock(mutex);
            records.erase(victim.position);
        }
        forgotten.notify_all();
    }

    // From now on nothing is kept: the cache is going.
    void close() noexcept {
        Lock lock(mutex);
        closed = true;
    }

    std::size_t size() const noexcept {
        Lock lock(mutex);
        return members;
    }

private:
    static std::optional<FrequencySketch> sketchFor(RetentionLimits limits) {
        if constexpr (admitsByFrequency) return FrequencySketch(limits.count);
        return std::nullopt;
    }

    bool overBounds() const noexcept { return members > limits.count || weightHeld > limits.weight; }

    Position oldestMember() const noexcept {
        auto member = records.begin();
        while (member != records.end() && member->evicting) ++member;
        return member;
    }

    // A full set admits a newcomer only if its key has come back more often than that of
    // the member it would push out first.
    bool admits(const Key& key, std::size_t weight) const noexcept {
        const bool full = members >= limits.count || weight > limits.weight - weightHeld;
        if (!full) return true;
        const Position oldest = oldestMember();
        if (oldest == records.end()) return true;
        const Hash hash;
        return sketch->estimate(hash(key)) > sketch->estimate(hash(oldest->key));
    }

    void uncount(const Record& record) noexcept {
        --members;
        weightHeld -= record.weight;
    }

    const RetentionLimits limits;
    mutable typename Locking::Mutex mutex;
    typename Locking::Condition forgotten;
    Records records;
    std::optional<FrequencySketch> sketch;
    // Of the members not being evicted.
    std::size_t members = 0;
    std::size_t weightHeld = 0;
    bool closed = false;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RETAINEDSET_HPP
