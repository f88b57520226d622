// DroppedEntries: one stripe's entries of the thread-safe table that have left their chains
// but may still be read by readers whose sections began before. Not a general deferred-free
// list: its caller holds the stripe's mutex for every member but freeBatch.
//
// The entries wait in batches for a grace period (see GracePeriods), one batch a stripe at a
// time. The thread whose drop on the stripe finds that period over frees the batch, once it
// has released the stripe's mutex, so that memory goes back to the allocator on the thread
// that mostly allocates it, while it is still warm. Meanwhile the next batch grows, from
// batchSize entries up to openLimit; a batch that the stripe gives up (when the next one
// reaches openLimit first, or when waitForDroppedEntries() hands it over) is freed on
// liburcu's call_rcu thread, after its grace period. So fewer than 2 * openLimit entries a
// stripe wait for a thread to free them. The table's end frees what is left.
//
// Entry derives from rcu_head, and has `Entry* droppedBefore` (the chain of its batch, from
// the newest entry to the oldest), which a reader never reads.
#ifndef REGISTRY_DETAIL_DROPPEDENTRIES_HPP
#define REGISTRY_DETAIL_DROPPEDENTRIES_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <urcu-bp.h>

#include "registry/detail/GracePeriods.hpp"
#include "registry/detail/ThreadSanitizerRcu.hpp"

namespace registry::detail {

// True on a thread while it frees dropped entries, where a key's destructor runs: waiting
// there for dropped entries to be freed would wait for itself.
inline thread_local bool freeingDroppedEntries = false;

// `Block` ends an entry: see EntryBlock.
template <class Entry, class Block>
class DroppedEntries {
public:
    // The size of a batch that asks for its grace period at once, and the most that one grows
    // to while the last one waits. A batch waits a quarter of a millisecond or more for its
    // period; a burst of releases (a level unloaded) fills many batches meanwhile. At 64
    // stripes, fewer than 64 * 2 * 128 entries wait in a table whose releases have stopped.
    static constexpr std::size_t batchSize = 32;
    static constexpr std::size_t openLimit = 4 * batchSize;

    DroppedEntries() = default;
    // What is left is the table's end's to free, or waitForDroppedEntries()'s to hand over.
    ~DroppedEntries() = default;
    DroppedEntries(const DroppedEntries&) = delete;
    DroppedEntries& operator=(const DroppedEntries&) = delete;
    DroppedEntries(DroppedEntries&&) = delete;
    DroppedEntries& operator=(DroppedEntries&&) = delete;

    // Takes an entry just taken out of its chain. Returns a batch whose grace period is over,
    // or null: the caller frees it with freeBatch once it has released the stripe's mutex,
    // and then, under the mutex again, calls freed() and wakes whoever waits on the stripe.
    Entry* add(Entry* entry) {
        entry->droppedBefore = open;
        open = entry;
        Entry* freeable = nullptr;
        if (sealed != nullptr && !freeing && flushes == 0 && GracePeriods::over(sealedPeriod)) {
            freeable = sealed;
            sealed = nullptr;
            freeing = true;
        }
        ++openCount;
        if (openCount >= batchSize && (sealed == nullptr || openCount == openLimit)) {
            if (sealed != nullptr) handOverChain(sealed);
            sealed = open;
            sealedPeriod = GracePeriods::ask();
            open = nullptr;
            openCount = 0;
        }
        return freeable;
    }

    void freed() { freeing = false; }

    // Hands every entry held back over to the call_rcu thread, once the batch that another
    // thread is freeing, if any, is freed: with the stripe's mutex held through `lock`, on
    // which `changed` waits. No drop takes a batch to free meanwhile.
    void handOver(std::unique_lock<std::mutex>& lock, std::condition_variable& changed) {
        ++flushes;
        changed.wait(lock, [this] { return !freeing; });
        --flushes;
        handOverHeld();
    }

    // Every entry here to the call_rcu thread, where no other thread frees a batch of the
    // stripe's: a hand-over, or the table's end where it cannot wait for a grace period.
    void handOverHeld() {
        if (sealed != nullptr) handOverChain(sealed);
        sealed = nullptr;
        if (open != nullptr) handOverChain(open);
        open = nullptr;
        openCount = 0;
    }

    // Frees a chain of entries, from `newest` on, after a grace period, on the call_rcu thread.
    // What the calling thread wrote to the chain comes before its end, as the sanitizer is told.
    static void handOverChain(Entry* newest) {
        tellSanitizerSectionEnds();
        call_rcu(newest, &graceOver);
    }

    // The table's end, a grace period after the last drop, with no other thread at work:
    // frees every entry here on the calling thread.
    void freeAtTableEnd() {
        freeBatch(open);
        open = nullptr;
        openCount = 0;
        freeBatch(sealed);
        sealed = nullptr;
    }

    // Frees a batch whose grace period is over: with no lock of the store held, since each
    // entry's copy of the key is destroyed.
    // A key's destructor may release a resource, whose release frees another batch.
    static void freeBatch(Entry* newest) {
        const bool outer = freeingDroppedEntries;
        freeingDroppedEntries = true;
        while (newest != nullptr) {
            Entry* const older = newest->droppedBefore;
            Block::end(newest);
            newest = older;
        }
        freeingDroppedEntries = outer;
    }

private:
    // On the call_rcu thread, once the grace period of a chain handed over is over.
    static void graceOver(rcu_head* head) {
        tellSanitizerGracePeriodOver();
        freeBatch(&static_cast<Entry&>(*head));
    }

    // The batch being filled, newest first; no grace period asked for it yet. It asks for one
    // once it holds batchSize entries and no other batch waits, or once it holds openLimit.
    Entry* open = nullptr;
    std::size_t openCount = 0;
    // The batch before, not yet freed or given up, and the grace period it waits for.
    Entry* sealed = nullptr;
    std::uint64_t sealedPeriod = 0;
    // Whether a thread frees a batch of this stripe's, with the mutex released.
    bool freeing = false;
    // Hand-overs waiting for that thread: meanwhile no drop takes another batch.
    int flushes = 0;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_DROPPEDENTRIES_HPP
