// VisitRecords: which entries each thread is visiting right now, so that the last release of a
// resource waits for the visits of it under way on other threads. Not a general hazard-pointer
// domain: it only ever protects entries of the thread-safe stores, and frees nothing itself.
//
// Each thread that has visited owns one record, a cache line of slots that it alone writes;
// a visit names its entry in the next free slot and clears it when it returns, so visits of
// one key on many threads write nothing that another's writes. A resource's last release
// reads every record (one line per thread that has visited, in use or not) and waits while
// one of them names the entry: with no visit ever made in the process, that is one load.
//
// Records are never freed: a thread's record is taken up again by a later thread once its
// own has ended, and the list of them lives until the process ends. A record is given back by
// a thread-local's destructor; where the C++ runtime cannot register it (MinGW's libstdc++
// ignores the failure of that allocation), the thread's record stays taken.
//
// The list and each thread's record are inline variables of this header: one set per program,
// or per module where modules keep their symbols apart (Windows DLLs, hidden visibility). A
// cache visited in one such module must be released in that one.
#ifndef REGISTRY_DETAIL_VISITRECORDS_HPP
#define REGISTRY_DETAIL_VISITRECORDS_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace registry::detail {

class VisitRecords {
    struct Record;

public:
    // How deeply visits nest on one thread (a visitor that visits another key, and so on)
    // before the deeper ones take a handle instead.
    static constexpr std::size_t depth = 6;

    // One visit on this thread, from its start to its end, LIFO with the others of the thread.
    // Throws std::bad_alloc at the thread's first visit if its record cannot be allocated,
    // having changed nothing.
    class Scope {
    public:
        Scope() : record(ownRecord()) {}
        ~Scope() {
            if (slot != nullptr) {
                slot->store(nullptr, std::memory_order_release);
                --record.used;
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Names `entry` as visited by this thread, in a total order with the last releases'
        // reading of the records: the caller then checks that the entry is still live, and a
        // release that marked it dying before then waits for this scope to end. False if the
        // visits nest too deeply: the entry is not protected, and the caller takes a handle.
        bool protect(const void* entry) {
            if (slot == nullptr) {
                if (record.used == depth) return false;
                slot = &record.slots[record.used++];
            }
            slot->store(entry, std::memory_order_seq_cst);
            return true;
        }

    private:
        Record& record;
        std::atomic<const void*>* slot = nullptr;
    };

    // After `entry` was marked dying with a sequentially consistent store (or under the mutex
    // that its visits name it under): returns once no other thread visits it. The list's head
    // is read in the same total order, so that a thread whose first visit linked its record
    // in before it saw the entry live is read too. A visit of the entry on this very thread
    // (the visitor let the last handle go) is not waited for, as it would wait for itself:
    // it no longer names the entry, whose address a new entry may take.
    static void awaitVisitsOf(const void* entry) noexcept {
        Record* const own = mine;
        if (own != nullptr) {
            for (std::size_t index = 0; index < own->used; ++index) {
                if (own->slots[index].load(std::memory_order_relaxed) == entry)
                    own->slots[index].store(nullptr, std::memory_order_relaxed);
            }
        }
        for (const Record* record = records().load(std::memory_order_seq_cst); record != nullptr;
             record = record->next) {
            if (record == own) continue;
            for (const std::atomic<const void*>& slot : record->slots) {
                for (unsigned spins = 0; slot.load(std::memory_order_seq_cst) == entry; ++spins)
                    backOff(spins);
            }
        }
    }

    // Whether this thread is visiting `entry`.
    static bool visitedHere(const void* entry) noexcept {
        const Record* const own = mine;
        if (own == nullptr) return false;
        for (std::size_t index = 0; index < own->used; ++index) {
            if (own->slots[index].load(std::memory_order_relaxed) == entry) return true;
        }
        return false;
    }

private:
    // The slots come first, so that a release reading them reads one line of the record.
    struct alignas(64) Record {
        std::atomic<const void*> slots[depth] = {};
        // Written only by the thread that owns the record.
        std::size_t used = 0;
        std::atomic<bool> inUse{true};
        // Set once, before the record is linked in.
        Record* next = nullptr;
    };

    // Gives the thread's record back as the thread ends; no visit is under way then.
    struct Owner {
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            if (mine != nullptr) mine->inUse.store(false, std::memory_order_release);
            mine = nullptr;
        }
    };

    static std::atomic<Record*>& records() {
        static std::atomic<Record*> first{nullptr};
        return first;
    }

    static Record& ownRecord() {
        if (mine == nullptr) {
            // Before the record is taken, so that a thread that could not register has no
            // record and no owner of one.
            ownUntilExit();
            mine = takeRecord();
        }
        // The analyzer takes the thread-local owner for a local, destroyed on leaving
        // ownUntilExit(), whose destructor clears `mine`.
        return *mine;  // NOLINT(clang-analyzer-core.uninitialized.UndefReturn)
    }

    // The thread's owner of its record, made on its first call; its destructor, at the
    // thread's exit, is the point of it.
    static void ownUntilExit() {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
        thread_local Owner owner;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    }

    // One that an ended thread left, or a new one.
    static Record* takeRecord() {
        Record* first = records().load(std::memory_order_acquire);
        for (Record* record = first; record != nullptr; record = record->next) {
            bool free = false;
            if (!record->inUse.load(std::memory_order_relaxed) &&
                record->inUse.compare_exchange_strong(free, true, std::memory_order_acquire))
                return record;
        }
        auto* const record = new Record;
        record->next = first;
        // In the total order of the visits' naming and the releases' reading: see awaitVisitsOf.
        while (!records().compare_exchange_weak(record->next, record, std::memory_order_seq_cst,
                                                std::memory_order_acquire)) {}
        return record;
    }

    // A visit lasts as long as its visitor runs: a short one spins a little, a long one is
    // waited for in small sleeps, to leave the core to others meanwhile.
    static void backOff(unsigned spins) noexcept {
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    static inline thread_local Record* mine = nullptr;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_VISITRECORDS_HPP
