// KeyWaiters: the asynchronous waiters on the keys of one stripe of a thread-safe store,
// each told once when its key's making or destroying ends. Blocking gets wait on the
// stripe's condition variable instead; these cannot block, so the store calls them back.
//
// Guarded by the stripe's mutex. Adding allocates one list node (and throws std::bad_alloc
// before the stripe is locked); taking a key's waiters out splices nodes and allocates nothing, so
// that publishing a resource and giving a key back cannot fail for want of memory.
#ifndef REGISTRY_DETAIL_KEYWAITERS_HPP
#define REGISTRY_DETAIL_KEYWAITERS_HPP

#include <algorithm>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <utility>

#include "registry/LoadTask.hpp"

namespace registry::detail {

// How a key's work ended for those waiting on it: a load made `handle` (empty if the factory
// made nothing), or failed with `error`; or the key was given back unmade, or its dying
// resource has gone, and the waiter must look again.
template <class Handle>
struct KeyOutcome {
    enum class Kind { made, failed, lookAgain };

    static KeyOutcome made(Handle handle) { return {Kind::made, std::move(handle), nullptr}; }
    static KeyOutcome failed(std::exception_ptr error) { return {Kind::failed, Handle(), std::move(error)}; }
    static KeyOutcome lookAgain() { return {Kind::lookAgain, Handle(), nullptr}; }

    Kind kind;
    Handle handle;
    std::exception_ptr error;
};

// Header-only: see LoadNotRun.hpp on the vtable's home.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wweak-vtables"
#endif

// Whom an asynchronous request tells as its caller gives it up.
class GiveUpListener {
public:
    virtual ~GiveUpListener() = default;
    // Called once, as the caller gives up before the result has come, with no lock of the
    // store held: a load that nobody waits for any more gives its key back now.
    virtual void gaveUp() noexcept {}

protected:
    GiveUpListener() = default;
    GiveUpListener(const GiveUpListener&) = default;
    GiveUpListener& operator=(const GiveUpListener&) = default;
    GiveUpListener(GiveUpListener&&) noexcept = default;
    GiveUpListener& operator=(GiveUpListener&&) noexcept = default;
};

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// One asynchronous get waiting on a key. wake() runs once, with no lock of the store held,
// on the thread that ended the key's work; it must not throw.
template <class Handle>
class KeyWaiter : public GiveUpListener {
public:
    virtual void wake(KeyOutcome<Handle> outcome) noexcept = 0;
    // Whether nobody wants the result any more: a load whose waiters have all given up is
    // not started.
    virtual bool abandoned() const noexcept { return false; }
    // Whether a load that this waiter joins, still queued, is to be handed to its executor
    // too (see Urgent.hpp).
    virtual bool urgent() const noexcept { return false; }
    // The load that this waiter's get reserved the key for, while it may still be queued.
    virtual std::shared_ptr<TaskWork> queuedLoad() const noexcept { return nullptr; }
};

template <class Handle>
class KeyWaiters {
public:
    using Waiter = std::shared_ptr<KeyWaiter<Handle>>;

private:
    struct Waiting {
        const void* entry;
        Waiter waiter;
    };

public:
    // The waiters of one key, taken out of the stripe's list, to be woken with no lock held.
    class Taken {
    public:
        // How many of those it woke still wanted the outcome, `own` left out (the waiter of
        // the get that ended the key's work, which counts itself).
        std::size_t wake(const KeyOutcome<Handle>& outcome, const KeyWaiter<Handle>* own = nullptr) noexcept {
            std::size_t served = 0;
            for (Waiting& each : list) {
                if (each.waiter.get() != own && !each.waiter->abandoned()) ++served;
                each.waiter->wake(outcome);
            }
            list.clear();
            return served;
        }

    private:
        friend class KeyWaiters;
        std::list<Waiting> list;
    };

    // A waiter made ready to be added, its one allocation done before the stripe is locked.
    class Prepared {
    public:
        explicit Prepared(Waiter waiter) { list.push_back({nullptr, std::move(waiter)}); }

    private:
        friend class KeyWaiters;
        std::list<Waiting> list;
    };

    // Under the stripe's mutex: `prepared` waits on `entry` from now on.
    void add(const void* entry, Prepared& prepared) noexcept {
        prepared.list.front().entry = entry;
        waiting.splice(waiting.end(), prepared.list);
    }

    // Under the stripe's mutex.
    Taken takeFor(const void* entry) noexcept {
        Taken taken;
        for (auto position = waiting.begin(); position != waiting.end();) {
            const auto next = std::next(position);
            if (position->entry == entry) taken.list.splice(taken.list.end(), waiting, position);
            position = next;
        }
        return taken;
    }

    // Under the stripe's mutex: the load that the entry's reservation waits for, if a
    // waiter on it knows it.
    std::shared_ptr<TaskWork> queuedLoadOf(const void* entry) const noexcept {
        for (const Waiting& each : waiting)
            if (each.entry == entry)
                if (std::shared_ptr<TaskWork> queued = each.waiter->queuedLoad()) return queued;
        return nullptr;
    }

    // Under the stripe's mutex: whether every waiter on the entry has given up (true if none
    // waits).
    bool allAbandoned(const void* entry) const noexcept {
        return std::all_of(waiting.begin(), waiting.end(), [entry](const Waiting& each) {
            return each.entry != entry || each.waiter->abandoned();
        });
    }

private:
    std::list<Waiting> waiting;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_KEYWAITERS_HPP
