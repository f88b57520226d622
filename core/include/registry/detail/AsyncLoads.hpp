// AsyncLoads: what a thread-safe cache's asynchronous gets leave behind them: the waiters
// that the store calls back, the load tasks that the caller's executor runs, and the link by
// which they reach the cache, which may have ended before they run.
//
// Ownership: the store's list owns a waiter until it wakes it; a waiter's retry task, and the
// caller's Pending, share it. A load task owns its key's reservation (an asynchronous claim,
// which keeps the store's table alive) until the load ends, or the task is dropped. Nothing of
// this owns the cache: each reaches it through the AsyncCore, which the cache closes as it
// ends, after waiting for the work that is inside it.
#ifndef REGISTRY_DETAIL_ASYNCLOADS_HPP
#define REGISTRY_DETAIL_ASYNCLOADS_HPP

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "registry/LoadNotRun.hpp"
#include "registry/LoadTask.hpp"
#include "registry/Pending.hpp"
#include "registry/Urgent.hpp"
#include "registry/detail/KeyWaiters.hpp"

namespace registry::detail {

// How a cache hands a task to an executor: a callable that takes a LoadTask. An Asio executor
// is another way, which <registry/AsioGet.hpp> adds.
template <class Executor, class = void>
struct TaskSubmission {
    static constexpr bool accepted = std::is_invocable<Executor&, LoadTask>::value;
    // Not const: a callable executor may change as it takes a task.
    // cppcheck-suppress constParameter
    static void submit(Executor& executor, LoadTask task) { executor(std::move(task)); }
};

// An urgent executor takes tasks as the executor it wraps does.
template <class Executor>
struct TaskSubmission<Urgent<Executor>> {
    static constexpr bool accepted = TaskSubmission<Executor>::accepted;
    static void submit(Urgent<Executor>& urgent, LoadTask task) {
        TaskSubmission<Executor>::submit(urgent.executor(), std::move(task));
    }
};

template <class Executor>
struct IsUrgent : std::false_type {};
template <class Executor>
struct IsUrgent<Urgent<Executor>> : std::true_type {};

// Completes a Pending (of a Handle, or of a batch's handles), and tells `waiter` when the
// Pending gives up.
template <class Handle>
struct PendingCompletion {
    explicit PendingCompletion(GiveUpListener& waiter) noexcept : state(waiter) {}
    void complete(std::exception_ptr error, Handle handle) noexcept {
        state.complete(std::move(error), std::move(handle));
    }
    bool abandoned() const noexcept { return state.abandoned(); }
    PendingState<Handle> state;
};

// Calls the caller's callback once: on the thread that completes the get, or on the thread
// that cancels it first, with the cancellation's error. A cancelled get is given up as a
// Pending's giveUp() gives it up; what its load makes after is released at once.
template <class Handle, class Callback>
class CallbackCompletion {
public:
    template <class Given>
    CallbackCompletion(GiveUpListener& waiter, Given&& given)
        : told(waiter), callback(std::forward<Given>(given)) {}

    // A callback that throws ends the program: it runs where nobody can take the exception.
    // NOLINTNEXTLINE(bugprone-exception-escape): on purpose
    void complete(std::exception_ptr error, Handle handle) noexcept {
        if (!called.exchange(true, std::memory_order_acq_rel)) callback(std::move(error), std::move(handle));
    }

    // False, and nothing done, if the get has completed (or been cancelled) already.
    // NOLINTNEXTLINE(bugprone-exception-escape): as complete()
    bool cancel(std::exception_ptr error) noexcept {
        if (called.exchange(true, std::memory_order_acq_rel)) return false;
        cancelled.store(true, std::memory_order_relaxed);
        // Given up before the callback: what the callback lets run (the handler, on another
        // thread) may end the waiter and the cache.
        told.gaveUp();
        callback(std::move(error), Handle());
        return true;
    }

    bool abandoned() const noexcept { return cancelled.load(std::memory_order_relaxed); }

private:
    GiveUpListener& told;
    Callback callback;
    std::atomic<bool> called{false};
    std::atomic<bool> cancelled{false};
};

// What the waiters and tasks call on the cache: see AsyncGets.hpp.
template <class Cache>
struct AsyncGets;

template <class Cache>
class AsyncCore {
public:
    using Key = typename Cache::key_type;
    using Handle = typename Cache::Handle;
    using Claim = typename Cache::Entries::Claim;
    template <class Executor>
    static constexpr bool submits = TaskSubmission<Executor>::accepted;

    explicit AsyncCore(Cache& owner) noexcept : cache(&owner) {}

    // The cache is ending: waits for the work inside it to end; whatever comes after finds
    // it gone. Must not run inside such work (a factory destroying its own cache waits for
    // itself).
    void close() noexcept {
        std::unique_lock<std::mutex> lock(mutex);
        cache = nullptr;
        idle.wait(lock, [this] { return inside == 0; });
    }

    // One asynchronous get waiting on its key: looks again, on its executor, when the key is
    // given back unmade or its dying resource has gone.
    template <class Executor, class Completion>
    class Waiter final : public KeyWaiter<Handle>,
                         public std::enable_shared_from_this<Waiter<Executor, Completion>> {
    public:
        template <class... Args>
        Waiter(Key asked, Executor on, std::shared_ptr<AsyncCore> reaching, Args&&... args)
            : key(std::move(asked)),
              executor(std::move(on)),
              core(std::move(reaching)),
              completion(*this, std::forward<Args>(args)...) {}

        // A waiter that has given up looks no further: nobody would take what it found.
        void wake(KeyOutcome<Handle> outcome) noexcept override {
            if (outcome.kind != KeyOutcome<Handle>::Kind::lookAgain)
                finish(std::move(outcome.error), std::move(outcome.handle));
            else if (!abandoned())
                lookAgain();
        }
        bool abandoned() const noexcept override { return completion.abandoned(); }
        bool urgent() const noexcept override { return IsUrgent<Executor>::value; }
        // The load that this waiter's get reserved its key for, once, before it is queued.
        void recordLoad(const std::shared_ptr<TaskWork>& queued) noexcept {
            load = queued;
            loadRecorded.store(true, std::memory_order_release);
        }
        std::shared_ptr<TaskWork> queuedLoad() const noexcept override {
            if (!loadRecorded.load(std::memory_order_acquire)) return nullptr;
            return load.lock();
        }
        // Its load, if not begun and nobody else waits for it, gives the key back now: a
        // blocking get of the key must not wait for a task that only its own thread may run.
        void gaveUp() noexcept override {
            core->enter([this](Cache& owner) { AsyncGets<Cache>::withdraw(owner, key); });
        }

        void finish(std::exception_ptr error, Handle handle) noexcept {
            completion.complete(std::move(error), std::move(handle));
        }
        void finish(LoadNotRun::Reason why) noexcept {
            finish(std::make_exception_ptr(LoadNotRun(why)), Handle());
        }

        // Hands a copy of another get's queued load to this executor too. A copy that cannot
        // be handed over leaves the load where it is.
        void hurry(std::shared_ptr<TaskWork> queued) noexcept {
            try {
                TaskSubmission<Executor>::submit(executor, LoadTask(std::move(queued)));
            } catch (...) {  // NOLINT(bugprone-empty-catch): the load still runs where it was queued
            }
        }

        // Hands `work` to the executor; if that throws, `work` ends with the exception.
        template <class Work>
        void submit(const std::shared_ptr<Work>& work) noexcept {
            try {
                TaskSubmission<Executor>::submit(executor, LoadTask(work));
            } catch (...) {
                work->abort(std::current_exception());
            }
        }

        const Key key;
        Executor executor;
        const std::shared_ptr<AsyncCore> core;
        Completion completion;

    private:
        void lookAgain() noexcept;

        // Written once; joiners read it under their stripe's lock, after loadRecorded's
        // acquire, which orders them after the write.
        std::weak_ptr<TaskWork> load;
        std::atomic<bool> loadRecorded{false};
    };

    // A waiter's new look at its key, on its executor.
    template <class W>
    class Retry final : public TaskWork {
    public:
        explicit Retry(std::shared_ptr<W> looking) noexcept : waiter(std::move(looking)) {}
        ~Retry() override {
            if (claimUnrun()) waiter->finish(LoadNotRun::Reason::executorDropped);
        }
        Retry(const Retry&) = delete;
        Retry& operator=(const Retry&) = delete;

        void abort(std::exception_ptr error) noexcept {
            if (claimUnrun()) waiter->finish(std::move(error), Handle());
        }

    private:
        void run() noexcept override {
            if (!waiter->core->enter(
                    [this](Cache& owner) { AsyncGets<Cache>::joinOrLoad(owner, waiter, true); }))
                waiter->finish(LoadNotRun::Reason::cacheEnded);
        }
        const std::shared_ptr<W> waiter;
    };

    // The load of one key, its reservation held, on the executor.
    class Flight final : public TaskWork {
    public:
        // The key is copied before the claim is moved in: if the copy throws, the caller
        // still holds the claim, and fails it.
        // NOLINTNEXTLINE(modernize-pass-by-value)
        Flight(std::shared_ptr<AsyncCore> reaching, const Key& asked, std::unique_ptr<Claim>&& held)
            : core(std::move(reaching)), key(asked), claim(std::move(held)) {}
        ~Flight() override {
            if (claimUnrun()) end(std::make_exception_ptr(LoadNotRun(LoadNotRun::Reason::executorDropped)));
        }
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;

        // The executor would not take the task.
        void abort(std::exception_ptr error) noexcept {
            if (claimUnrun()) end(std::move(error));
        }

    private:
        void run() noexcept override {
            if (!core->enter(
                    [this](Cache& owner) { AsyncGets<Cache>::runLoad(owner, key, std::move(claim)); }))
                end(std::make_exception_ptr(LoadNotRun(LoadNotRun::Reason::cacheEnded)));
        }
        // Gives the key back, its waiters failing with `error`.
        void end(std::exception_ptr error) noexcept {
            claim->fail(std::move(error));
            claim.reset();
        }

        const std::shared_ptr<AsyncCore> core;
        const Key key;
        std::unique_ptr<Claim> claim;
    };

    // Runs `work` on the cache, unless it has ended: false then.
    template <class Work>
    bool enter(Work&& work) noexcept {
        Cache* reached = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            reached = cache;
            if (reached == nullptr) return false;
            ++inside;
        }
        work(*reached);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            --inside;
        }
        idle.notify_all();
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable idle;
    Cache* cache;
    int inside = 0;
};

template <class Cache>
template <class Executor, class Completion>
void AsyncCore<Cache>::Waiter<Executor, Completion>::lookAgain() noexcept {
    std::shared_ptr<Retry<Waiter>> retry;
    try {
        retry = std::make_shared<Retry<Waiter>>(this->shared_from_this());
    } catch (...) {
        finish(std::current_exception(), Handle());
        return;
    }
    submit(retry);
}

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ASYNCLOADS_HPP
