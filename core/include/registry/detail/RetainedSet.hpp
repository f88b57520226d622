// RetainedSet: the resources a cache with RetainReleased keeps alive after their last
// release, with the order they were released in; ResourceKeeper's, which weighs them and
// tells the listener. It destroys nothing: whatever leaves it is handed to the caller, who
// destroys it with no lock held.
//
// The members are spread by their key's hash over shards, each under a lock of its own
// (one shard in a single-threaded cache), so that threads that release and miss on
// different keys do not wait for each other. A shard keeps its members oldest release
// first. What the bounds need is kept beside the shards, in atomics that no lock guards:
// how many members there are and what they weigh, the bounds themselves, the order of
// releases, and each shard's oldest member, from which an eviction picks the oldest of all.
//
// A member being evicted stays, marked, until its evictor has destroyed it and calls
// forget(), so that a get for its key waits instead of making a second resource while the
// first one's destructor runs (with its key given back: see take()). It no longer counts
// against the bounds.
//
// The bounds hold whenever no call is under way. A keep() counts its member before its
// caller evicts, so while releases are under way the set may hold one member more than the
// bounds (and its weight) for each of them, until each has evicted; and two evictions that
// race may together push out one member more than the bounds ask for.
#ifndef REGISTRY_DETAIL_RETAINEDSET_HPP
#define REGISTRY_DETAIL_RETAINEDSET_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "registry/RetentionLimits.hpp"
#include "registry/detail/FrequencySketch.hpp"

namespace registry::detail {

template <class Key, class Handle, class Hash, bool byHash, bool admitsByFrequency, class Locking>
class RetainedSet {
    template <class Value>
    using Atomic = typename Locking::template Atomic<Value>;

    // Stamps the releases in the order they were kept; none, for a shard without members.
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    struct Record {
        Record(Key givenKey, std::size_t givenHash, std::size_t givenWeight, std::uint64_t stamp)
            : key(std::move(givenKey)), hash(givenHash), weight(givenWeight), released(stamp) {}
        const Key key;
        const std::size_t hash;
        const std::size_t weight;
        const std::uint64_t released;
        // The shard's lock guards these; the key, which orders the shard, never changes.
        mutable Handle resource;
        mutable bool evicting = false;
        mutable typename Locking::Thread evictor{};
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
    using Lock = std::unique_lock<typename Locking::Mutex>;

    // One line at least each, so that threads on different shards share none of it.
    struct alignas(64) Shard {
        typename Locking::Mutex mutex;
        typename Locking::Condition forgotten;
        Records records;
        // Records this shard made to the sketch since it last halved it.
        std::size_t recorded = 0;
    };

    // What an eviction reads of every shard, without its lock, to find the oldest member:
    // the oldest member's release and hash, none if it has none not being evicted. Written
    // under the shard's lock, and only when it changes. All shards' on lines of their own.
    struct Front {
        Atomic<std::uint64_t> released;
        Atomic<std::size_t> hash;
    };

public:
    using Position = typename Records::iterator;

    // busy: this thread is evicting key's resource; evictedElsewhere: another thread is.
    enum class Taken { resource, absent, busy, evictedElsewhere };

    // A member leaving the set: its resource, for the evictor to destroy, then forget().
    struct Victim {
        Shard* shard;
        Position position;
        Handle resource;
        const Key& key() const { return position->key; }
    };

    // Allocates the shards (and the sketch); throws std::bad_alloc.
    explicit RetainedSet(RetentionLimits givenLimits)
        : shards(new Shard[shardCount]), fronts(new Front[shardCount]()), sketch(sketchFor(givenLimits)) {
        limit(givenLimits);
        for (std::size_t index = 0; index < shardCount; ++index) fronts[index].released.store(none);
    }

    // A miss looks here before it calls the factory: moves key's resource out of the set into
    // `taken`. Never waits: while a thread destroys key's evicted resource, says which. A miss
    // that must wait for another thread's eviction gives its key back first, then waits with
    // awaitEviction(): that resource's destructor may ask for its own key.
    Taken take(const Key& key, Handle& taken) {
        const std::size_t hash = hashOf(key);
        Shard& shard = shardFor(hash);
        Lock lock(shard.mutex);
        if constexpr (admitsByFrequency) recordUse(shard, hash);
        auto& byKey = shard.records.template get<1>();
        const auto found = lookUp(shard, hash, key);
        if (found == byKey.end()) return Taken::absent;
        if (found->evicting) return found->evictor == Locking::self() ? Taken::busy : Taken::evictedElsewhere;
        taken = std::move(found->resource);
        uncount(*found);
        byKey.erase(found);
        showFront(shard);
        return Taken::resource;
    }

    // Returns once no other thread is evicting a resource of `key`, at once if none is.
    void awaitEviction(const Key& key) {
        const std::size_t hash = hashOf(key);
        Shard& shard = shardFor(hash);
        Lock lock(shard.mutex);
        const auto& byKey = shard.records.template get<1>();
        shard.forgotten.wait(lock, [&] {
            const auto found = lookUp(shard, hash, key);
            return found == byKey.end() || !found->evicting || found->evictor == Locking::self();
        });
    }

    // Whether this thread is destroying the evicted resource of `key`.
    bool evictingHere(const Key& key) const noexcept {
        return memberIs(
            key, [](const Record& member) { return member.evicting && member.evictor == Locking::self(); });
    }

    // Whether the set holds a resource for `key` that is not being evicted, at this moment.
    bool holds(const Key& key) const noexcept {
        return memberIs(key, [](const Record& member) { return !member.evicting; });
    }

    // A release offers its resource: the set keeps it, moved from `released`, as its newest
    // member, unless the set is closed, the resource alone outweighs the bounds, the policy
    // refuses it, or the set's allocation fails; then `released` is left as it was. A member
    // may now be over the bounds: the caller evicts until evict() finds none.
    bool keep(const Key& key, Handle& released, std::size_t weight) noexcept {
        const std::size_t hash = hashOf(key);
        Shard& shard = shardFor(hash);
        Lock lock(shard.mutex);
        const RetentionLimits bounds = limits();
        if (settings.closed.load(std::memory_order_relaxed) || bounds.count == 0 || weight > bounds.weight)
            return false;
        if constexpr (admitsByFrequency) {
            if (!admits(hash, weight, bounds)) return false;
        }
        try {
            const std::uint64_t stamp = totals.releases.fetch_add(1, std::memory_order_relaxed);
            const auto inserted = shard.records.emplace_back(key, hash, weight, stamp);
            if (!inserted.second) return false;
            inserted.first->resource = std::move(released);
        } catch (...) {
            return false;
        }
        totals.members.fetch_add(1, std::memory_order_relaxed);
        totals.weightHeld.fetch_add(weight, std::memory_order_relaxed);
        showFront(shard);
        return true;
    }

    // Marks the oldest member that must go as being evicted and hands out its resource: one
    // over the bounds or, when `everything`, any. None left to evict: nothing.
    std::optional<Victim> evict(bool everything) noexcept {
        for (;;) {
            if (!everything && !overBounds()) return std::nullopt;
            Lock lock;
            Shard* const shard = lockShardOfOldest(lock);
            if (shard == nullptr) return std::nullopt;
            if (!everything && !overBounds()) return std::nullopt;
            const Position oldest = oldestMember(*shard);
            // Another thread took or evicted it meanwhile: look again, from what this shard
            // shows now, so that no front read before the lock can send the loop back here.
            if (oldest == shard->records.end()) {
                showFront(*shard);
                continue;
            }
            oldest->evicting = true;
            oldest->evictor = Locking::self();
            uncount(*oldest);
            showFront(*shard);
            return Victim{shard, oldest, std::move(oldest->resource)};
        }
    }

    // The victim's resource is gone: its key may be made anew.
    void forget(const Victim& victim) noexcept {
        {
            Lock lock(victim.shard->mutex);
            victim.shard->records.erase(victim.position);
        }
        victim.shard->forgotten.notify_all();
    }

    // From now on nothing is kept: the cache is going.
    void close() noexcept { settings.closed.store(true, std::memory_order_relaxed); }

    // New bounds, from the next keep on; the caller evicts down to them.
    void limit(RetentionLimits bounds) noexcept {
        settings.countLimit.store(bounds.count, std::memory_order_relaxed);
        settings.weightLimit.store(bounds.weight, std::memory_order_relaxed);
    }

    RetentionLimits limits() const noexcept {
        return RetentionLimits(settings.countLimit.load(std::memory_order_relaxed),
                               settings.weightLimit.load(std::memory_order_relaxed));
    }

    std::size_t size() const noexcept { return totals.members.load(std::memory_order_relaxed); }
    std::size_t weight() const noexcept { return totals.weightHeld.load(std::memory_order_relaxed); }

private:
    // Under its shard's lock: whether `key` has a member and `test` holds of it.
    template <class Test>
    bool memberIs(const Key& key, Test test) const noexcept {
        const std::size_t hash = hashOf(key);
        Shard& shard = shardFor(hash);
        Lock lock(shard.mutex);
        const auto& byKey = shard.records.template get<1>();
        const auto found = lookUp(shard, hash, key);
        return found != byKey.end() && test(*found);
    }
    // A single-threaded cache needs one shard; a thread-safe one enough that eight threads
    // seldom meet on one, and few enough that an eviction reads every shard's oldest member
    // in four lines.
    static constexpr int shardBits = Locking::threadSafe && byHash ? 4 : 0;
    static constexpr std::size_t shardCount = std::size_t{1} << shardBits;

    static std::optional<FrequencySketch<Atomic<std::uint8_t>>> sketchFor(RetentionLimits limits) {
        if constexpr (admitsByFrequency) return FrequencySketch<Atomic<std::uint8_t>>(limits.count);
        return std::nullopt;
    }

    static std::size_t shardIndexOf(std::size_t hash) noexcept {
        if constexpr (shardCount == 1) {
            return 0;
        } else {
            // The top bits of a multiplicative mix: the index's stripes use the hash's low bits.
            return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15U) >>
                                            (64 - shardBits));
        }
    }
    Shard& shardFor(std::size_t hash) const noexcept { return shards[shardIndexOf(hash)]; }

    // What finds the key, chooses its shard and counts it in the sketch: nothing, where none
    // of them needs it, so that a key of an ordered index needs no hash unless
    // FrequencyAdmitted asks for one.
    static std::size_t hashOf(const Key& key) {
        if constexpr (byHash || admitsByFrequency) {
            return Hash()(key);
        } else {
            static_cast<void>(key);
            return 0;
        }
    }

    static auto lookUp(const Shard& shard, std::size_t hash, const Key& key) {
        const auto& byKey = shard.records.template get<1>();
        if constexpr (byHash) {
            return byKey.find(Probe{hash, key}, StoredHash(), SameKey());
        } else {
            static_cast<void>(hash);
            return byKey.find(key);
        }
    }

    bool overBounds() const noexcept {
        return totals.members.load(std::memory_order_relaxed) >
                   settings.countLimit.load(std::memory_order_relaxed) ||
               totals.weightHeld.load(std::memory_order_relaxed) >
                   settings.weightLimit.load(std::memory_order_relaxed);
    }

    static Position oldestMember(const Shard& shard) noexcept {
        auto member = shard.records.begin();
        while (member != shard.records.end() && member->evicting) ++member;
        return member;
    }

    // Under the shard's lock, once its members changed: what evictions read of it.
    void showFront(const Shard& shard) noexcept {
        Front& front = fronts[static_cast<std::size_t>(&shard - shards.get())];
        const Position oldest = oldestMember(shard);
        const std::uint64_t released = oldest == shard.records.end() ? none : oldest->released;
        if (front.released.load(std::memory_order_relaxed) == released) return;
        front.released.store(released, std::memory_order_relaxed);
        if (released != none) front.hash.store(oldest->hash, std::memory_order_relaxed);
    }

    // The shard whose oldest member was released first, but for those in `passed` (a bit a
    // shard), or null if no other shard has one.
    Shard* shardOfOldest(unsigned passed = 0) const noexcept {
        std::size_t chosen = shardCount;
        std::uint64_t oldest = none;
        for (std::size_t index = 0; index < shardCount; ++index) {
            if ((passed >> index & 1U) != 0) continue;
            const std::uint64_t released = fronts[index].released.load(std::memory_order_relaxed);
            if (released < oldest) {
                oldest = released;
                chosen = index;
            }
        }
        return chosen == shardCount ? nullptr : &shards[chosen];
    }

    // Locks, through `lock`, the shard of the oldest member, or null if no shard has one.
    // Every release that pushes a member out looks for the same oldest one: when another
    // thread holds its shard, the next oldest shard's will do, and a few tries later the
    // oldest's is waited for. On one thread, or without contention, the oldest goes first.
    Shard* lockShardOfOldest(Lock& lock) noexcept {
        constexpr int tries = 3;
        Shard* const oldest = shardOfOldest();
        if (oldest == nullptr) return nullptr;
        unsigned passed = 0;
        Shard* candidate = oldest;
        for (int attempt = 0; attempt < tries && candidate != nullptr; ++attempt) {
            lock = Lock(candidate->mutex, std::try_to_lock);
            if (lock.owns_lock()) return candidate;
            passed |= 1U << static_cast<unsigned>(candidate - shards.get());
            candidate = shardOfOldest(passed);
        }
        lock = Lock(oldest->mutex);
        return oldest;
    }

    // Under the shard's lock. Every shard halves the one sketch after its share of a sample.
    void recordUse(Shard& shard, std::size_t hash) noexcept {
        sketch->record(hash);
        if (++shard.recorded < sketch->sampleSize() / shardCount) return;
        sketch->halve();
        shard.recorded /= 2;
    }

    // A full set admits a newcomer only if its key has come back more often than that of
    // the member it would push out first: the oldest of all.
    bool admits(std::size_t hash, std::size_t weight, RetentionLimits bounds) const noexcept {
        const std::size_t held = totals.weightHeld.load(std::memory_order_relaxed);
        const bool full = totals.members.load(std::memory_order_relaxed) >= bounds.count ||
                          held > bounds.weight || weight > bounds.weight - held;
        if (!full) return true;
        const Shard* const oldest = shardOfOldest();
        if (oldest == nullptr) return true;
        const Front& front = fronts[static_cast<std::size_t>(oldest - shards.get())];
        return sketch->estimate(hash) > sketch->estimate(front.hash.load(std::memory_order_relaxed));
    }

    void uncount(const Record& record) noexcept {
        totals.members.fetch_sub(1, std::memory_order_relaxed);
        totals.weightHeld.fetch_sub(record.weight, std::memory_order_relaxed);
    }

    const std::unique_ptr<Shard[]> shards;
    const std::unique_ptr<Front[]> fronts;
    std::optional<FrequencySketch<Atomic<std::uint8_t>>> sketch;
    // What every keep, take and eviction writes: the count and weight of the members not
    // being evicted, and the releases' order.
    struct alignas(64) Totals {
        Atomic<std::size_t> members{};
        Atomic<std::size_t> weightHeld{};
        Atomic<std::uint64_t> releases{};
    };
    // What they only read, on a line of its own: the bounds, and whether the set is closed.
    struct alignas(64) Settings {
        Atomic<std::size_t> countLimit{};
        Atomic<std::size_t> weightLimit{};
        Atomic<bool> closed{};
    };
    Totals totals;
    Settings settings;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_RETAINEDSET_HPP
