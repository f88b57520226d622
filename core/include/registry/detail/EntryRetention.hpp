// EntryRetention: which retained entries of a thread-safe table go first, and the bounds they
// are kept under. A retained entry holds its resource itself (RetainedPart); this links the
// entries that their table owns, oldest release first, and counts them. Not a container.
//
// Each stripe of the table keeps its retained entries in release order, under the stripe's
// mutex: the one that a release and the next miss of their keys take anyway. What the bounds
// need is kept beside the stripes, in atomics that no lock guards: how many entries are
// retained and what they weigh, the bounds themselves, the order of releases, and each
// stripe's oldest release, from which an eviction picks the oldest of all.
//
// The bounds hold whenever no call is under way. A release counts its entry before it evicts,
// so while releases are under way the table may retain one entry more than the bounds (and its
// weight) for each of them, until each has evicted; and two evictions that race may together
// push out one entry more than the bounds ask for.
#ifndef REGISTRY_DETAIL_ENTRYRETENTION_HPP
#define REGISTRY_DETAIL_ENTRYRETENTION_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "registry/RetentionLimits.hpp"
#include "registry/detail/FrequencySketch.hpp"

namespace registry::detail {

// What an entry of a retaining table carries: the resource while the entry is retained, and
// its place in its stripe's order. Guarded by the stripe's mutex. Nothing, in a table that
// retains nothing.
template <class Entry, class Handle, bool retaining>
struct RetainedPart {
    Handle kept;
    Entry* older = nullptr;
    Entry* newer = nullptr;
    std::uint64_t released = 0;
    std::size_t weight = 0;
};

template <class Entry, class Handle>
struct RetainedPart<Entry, Handle, false> {};

// `stripeCount`: the table's; Entry has `hash` and a RetainedPart.
template <class Entry, std::size_t stripeCount, bool admitsByFrequency>
class EntryRetention {
    // Stamps the releases in the order they were kept; none, for a stripe that retains none.
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

public:
    // One stripe's retained entries, oldest release first; guarded by the stripe's mutex.
    struct Order {
        Entry* oldest = nullptr;
        Entry* newest = nullptr;
    };

    // Allocates the sketch, if any; throws std::bad_alloc.
    explicit EntryRetention(RetentionLimits givenLimits) : sketch(sketchFor(givenLimits)) {
        limit(givenLimits);
    }

    // Under the stripe's mutex: whether a release of `weight` may be retained now. Not once
    // the table is closed, nor a resource that alone outweighs the bounds, nor one that the
    // policy refuses.
    bool admits(std::size_t hash, std::size_t weight) const noexcept {
        const RetentionLimits bounds = limits();
        if (settings.closed.load(std::memory_order_relaxed) || bounds.count == 0 || weight > bounds.weight)
            return false;
        if constexpr (admitsByFrequency) {
            return admitsNewcomer(hash, weight, bounds);
        } else {
            return true;
        }
    }

    // Under the stripe's mutex: `entry` retained, as its stripe's newest, and counted. Some
    // entry may now be over the bounds: the caller evicts until none is.
    void link(Order& order, std::size_t stripe, Entry& entry, std::size_t weight) noexcept {
        entry.released = totals.releases.fetch_add(1, std::memory_order_relaxed);
        entry.weight = weight;
        entry.older = order.newest;
        entry.newer = nullptr;
        if (order.newest != nullptr)
            order.newest->newer = &entry;
        else
            order.oldest = &entry;
        order.newest = &entry;
        totals.members.fetch_add(1, std::memory_order_relaxed);
        totals.weightHeld.fetch_add(weight, std::memory_order_relaxed);
        showFront(order, stripe);
    }

    // Under the stripe's mutex: `entry` no longer retained (used again, or evicted).
    void unlink(Order& order, std::size_t stripe, Entry& entry) noexcept {
        (entry.older != nullptr ? entry.older->newer : order.oldest) = entry.newer;
        (entry.newer != nullptr ? entry.newer->older : order.newest) = entry.older;
        entry.older = entry.newer = nullptr;
        totals.members.fetch_sub(1, std::memory_order_relaxed);
        totals.weightHeld.fetch_sub(entry.weight, std::memory_order_relaxed);
        showFront(order, stripe);
    }

    // On a miss: how often the key comes back, for admission. The sketch is halved once a
    // sample of uses has been recorded, and again at each half sample after: a count of all
    // the stripes' uses, since keys few enough to fill a small cache meet on few stripes.
    void recordUse(std::size_t hash) noexcept {
        if constexpr (admitsByFrequency) {
            sketch->record(hash);
            const std::size_t sample = sketch->sampleSize();
            if (uses.fetch_add(1, std::memory_order_relaxed) + 1 != sample) return;
            sketch->halve();
            uses.fetch_sub(sample / 2, std::memory_order_relaxed);
        } else {
            static_cast<void>(hash);
        }
    }

    bool overBounds() const noexcept {
        return totals.members.load(std::memory_order_relaxed) >
                   settings.countLimit.load(std::memory_order_relaxed) ||
               totals.weightHeld.load(std::memory_order_relaxed) >
                   settings.weightLimit.load(std::memory_order_relaxed);
    }

    // Locks, through `lock`, the mutex of the stripe whose oldest entry was released first,
    // and returns that stripe, or stripeCount if no stripe retains any. Every release that
    // pushes an entry out looks for the same oldest one: when another thread holds its
    // stripe, the next oldest stripe's will do, and a few tries later the oldest's is waited
    // for. On one thread, or without contention, the oldest goes first. What the fronts say
    // may be stale by the time the lock is had: the caller checks the stripe's order.
    template <class MutexOf>
    std::size_t lockStripeOfOldest(std::unique_lock<std::mutex>& lock, MutexOf mutexOf) const noexcept {
        constexpr int tries = 3;
        const std::size_t oldest = stripeOfOldest(Passed{});
        if (oldest == stripeCount) return stripeCount;
        Passed passed{};
        std::size_t candidate = oldest;
        for (int attempt = 0; attempt < tries && candidate != stripeCount; ++attempt) {
            lock = std::unique_lock<std::mutex>(mutexOf(candidate), std::try_to_lock);
            if (lock.owns_lock()) return candidate;
            passed.set(candidate);
            candidate = stripeOfOldest(passed);
        }
        lock = std::unique_lock<std::mutex>(mutexOf(oldest));
        return oldest;
    }

    // Under the stripe's mutex, once its order may have changed without link or unlink (a
    // front read before the lock was stale): what evictions read of it.
    void showFront(const Order& order, std::size_t stripe) noexcept {
        Front& front = fronts[stripe];
        const std::uint64_t released = order.oldest == nullptr ? none : order.oldest->released;
        if (front.released.load(std::memory_order_relaxed) == released) return;
        front.released.store(released, std::memory_order_relaxed);
        if constexpr (admitsByFrequency) {
            if (released != none) front.hash.store(order.oldest->hash, std::memory_order_relaxed);
        }
    }

    // From now on nothing is retained: the cache is going.
    void close() noexcept { settings.closed.store(true, std::memory_order_relaxed); }

    // New bounds, from the next release on; the caller evicts down to them.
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
    // The stripes an eviction has found held by other threads.
    struct Passed {
        void set(std::size_t stripe) noexcept { bits[stripe / 64] |= std::uint64_t{1} << (stripe % 64); }
        bool has(std::size_t stripe) const noexcept { return (bits[stripe / 64] >> (stripe % 64) & 1U) != 0; }
        std::uint64_t bits[(stripeCount + 63) / 64] = {};
    };

    // The stripe whose oldest entry was released first, but for those `passed`, or
    // stripeCount if no other stripe retains one.
    std::size_t stripeOfOldest(const Passed& passed) const noexcept {
        std::size_t chosen = stripeCount;
        std::uint64_t oldest = none;
        for (std::size_t index = 0; index < stripeCount; ++index) {
            if (passed.has(index)) continue;
            const std::uint64_t released = fronts[index].released.load(std::memory_order_relaxed);
            if (released < oldest) {
                oldest = released;
                chosen = index;
            }
        }
        return chosen;
    }

    static std::optional<FrequencySketch<std::atomic<std::uint8_t>>> sketchFor(RetentionLimits limits) {
        if constexpr (admitsByFrequency) return FrequencySketch<std::atomic<std::uint8_t>>(limits.count);
        return std::nullopt;
    }

    // A full table admits a newcomer only if its key has come back more often than that of
    // the entry it would push out first: the oldest of all.
    bool admitsNewcomer(std::size_t hash, std::size_t weight, RetentionLimits bounds) const noexcept {
        const std::size_t held = totals.weightHeld.load(std::memory_order_relaxed);
        const bool full = totals.members.load(std::memory_order_relaxed) >= bounds.count ||
                          held > bounds.weight || weight > bounds.weight - held;
        if (!full) return true;
        const std::size_t oldest = stripeOfOldest(Passed{});
        if (oldest == stripeCount) return true;
        return sketch->estimate(hash) > sketch->estimate(fronts[oldest].hash.load(std::memory_order_relaxed));
    }

    // A stripe's oldest release and, for admission, its key's hash: none if it retains
    // nothing. Written under the stripe's mutex, and only when it changes.
    struct Front {
        Front() noexcept : released(none), hash(0) {}
        std::atomic<std::uint64_t> released;
        std::atomic<std::size_t> hash;
    };
    Front fronts[stripeCount];
    std::optional<FrequencySketch<std::atomic<std::uint8_t>>> sketch;
    // Uses recorded in the sketch since it was last halved, and half a sample before that.
    std::atomic<std::size_t> uses{0};
    // What every release, retained hit and eviction writes: the count and weight of the
    // retained entries, and the releases' order.
    struct alignas(64) Totals {
        std::atomic<std::size_t> members{0};
        std::atomic<std::size_t> weightHeld{0};
        std::atomic<std::uint64_t> releases{0};
    };
    // What they only read, on a line of its own: the bounds, and whether retention is closed.
    struct alignas(64) Settings {
        std::atomic<std::size_t> countLimit{0};
        std::atomic<std::size_t> weightLimit{0};
        std::atomic<bool> closed{false};
    };
    Totals totals;
    Settings settings;
};

// A table that retains nothing orders nothing.
struct NoEntryRetention {
    struct Order {};
    explicit NoEntryRetention(RetentionLimits /*limits*/) noexcept {}
};

// What a table's `Keeping` asks for.
template <class Entry, std::size_t stripeCount, class Keeping>
using RetentionOf =
    std::conditional_t<Keeping::retains, EntryRetention<Entry, stripeCount, Keeping::admitsByFrequency>,
                       NoEntryRetention>;

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ENTRYRETENTION_HPP
