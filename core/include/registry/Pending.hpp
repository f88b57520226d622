// Pending: the result of an asynchronous get, for a caller that looks at it when it likes (a
// frame loop asks ready() once a frame) or waits for it. Not a future: it is never shared, and
// letting go of it unfinished gives up the request.
//
// A hit is ready at once and holds its handle in place: it allocates nothing. Otherwise the
// state is shared with the load that completes it, on whatever thread that load ends.
#ifndef REGISTRY_PENDING_HPP
#define REGISTRY_PENDING_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "registry/detail/KeyWaiters.hpp"

// C++20 coroutines, where the compiler has them on: `co_await` on a Pending. Defined (empty)
// where they are.
#if defined(__cpp_impl_coroutine) && defined(__has_include)
#if __has_include(<coroutine>)
#include <coroutine>
#define REGISTRY_HAS_COROUTINES
#endif
#endif

namespace registry {

// Defined where C++20 coroutines are; declared everywhere, so that Pending is the same class
// in every translation unit of a program.
template <class Handle>
class PendingAwaiter;

namespace detail {

// What a Pending shares with the load that completes it. complete() runs once.
template <class Handle>
class PendingState {
public:
    // `waiter` is told when the Pending gives up unfinished.
    explicit PendingState(GiveUpListener& waiter) noexcept : told(waiter) {}

    // Resumes the coroutine that awaits the result, if any, last: it may end the state.
    void complete(std::exception_ptr failure, Handle made) noexcept {
        void* awaiting = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            error = std::move(failure);
            handle = std::move(made);
            done.store(true, std::memory_order_release);
            awaiting = std::exchange(continuation, nullptr);
        }
        finished.notify_all();
        if (awaiting != nullptr) resumeContinuation(awaiting);
    }

    // A coroutine (its frame's address, and how to resume it) to resume once the result is
    // there, on the thread that completes it. False if the result is there already: the
    // caller goes on without suspending.
    bool resumeWhenDone(void (*resume)(void*), void* coroutine) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ready()) return false;
        resumeContinuation = resume;
        continuation = coroutine;
        return true;
    }

    // The waiting coroutine's frame is going: nobody resumes it.
    void forgetContinuation() noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        continuation = nullptr;
    }

    bool abandoned() const noexcept { return givenUp.load(std::memory_order_relaxed); }
    // Once, and only if the result is still to come: a load done needs nothing more.
    void giveUp() noexcept {
        if (givenUp.exchange(true, std::memory_order_relaxed) || ready()) return;
        told.gaveUp();
    }

    bool ready() const noexcept { return done.load(std::memory_order_acquire); }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [this] { return ready(); });
    }

    template <class Rep, class Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return finished.wait_for(lock, limit, [this] { return ready(); });
    }

    Handle take() {
        wait();
        if (error) std::rethrow_exception(error);
        return std::move(handle);
    }

private:
    GiveUpListener& told;
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<bool> done{false};
    std::atomic<bool> givenUp{false};
    std::exception_ptr error;
    Handle handle;
    // Under the mutex: a coroutine suspended on the result.
    void* continuation = nullptr;
    void (*resumeContinuation)(void*) = nullptr;
};

}  // namespace detail

template <class Handle>
class Pending {
public:
    // Holds no request: valid() is false.
    Pending() = default;

    // Ready at once with `ready`, which may be empty (a get that found nothing to make).
    explicit Pending(Handle ready) noexcept : handle(std::move(ready)), holds(true) {}

    explicit Pending(std::shared_ptr<detail::PendingState<Handle>> shared) noexcept
        : state(std::move(shared)), holds(true) {}

    // Gives the request up, if it is not ready: see giveUp().
    ~Pending() {
        if (state) state->giveUp();
    }

    Pending(Pending&& other) noexcept
        : state(std::move(other.state)),
          handle(std::move(other.handle)),
          holds(std::exchange(other.holds, false)) {}
    Pending& operator=(Pending&& other) noexcept {
        if (this != &other) {
            giveUp();
            state = std::move(other.state);
            handle = std::move(other.handle);
            holds = std::exchange(other.holds, false);
        }
        return *this;
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Whether it holds a request whose result has not been taken.
    bool valid() const noexcept { return holds; }

    // Whether get() would return at once. Never blocks.
    bool ready() const noexcept { return holds && (!state || state->ready()); }

    // Waits until ready().
    void wait() const {
        if (state) state->wait();
    }

    // Waits until ready(), for `limit` at most: false if it is not ready then. One that holds
    // no request is never ready, and returns false at once.
    template <class Rep, class Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& limit) const {
        if (!state) return holds;
        return state->waitFor(limit);
    }

    // Waits, then returns the resource's handle (empty where a get would have returned an
    // empty one) or throws what the load threw. Once: valid() is false after.
    Handle get() {
        holds = false;
        if (!state) return std::move(handle);
        const std::shared_ptr<detail::PendingState<Handle>> taken = std::move(state);
        return taken->take();
    }

    // Nobody will look at the result. If every waiter of the load gives up before its factory
    // has started, the key is free again at once, and the factory does not run; one that has
    // started runs to its end, and what it made is released at once (or retained) as any
    // resource whose last holder lets go.
    void giveUp() noexcept {
        if (state) state->giveUp();
        state.reset();
        handle = Handle();
        holds = false;
    }

private:
    friend class PendingAwaiter<Handle>;
    std::shared_ptr<detail::PendingState<Handle>> state;
    Handle handle;
    bool holds = false;
};

#ifdef REGISTRY_HAS_COROUTINES
// What `co_await` makes of a Pending, whose result it takes. A result that is ready (a hit)
// goes on without suspending. Otherwise the coroutine is resumed on the thread that completes
// the load, as the load's other waiters are woken there, with no lock of the cache held: as
// C++20's own awaitables and cppcoro's do, it asks no executor of its own, and a coroutine
// that must go on elsewhere names its executor next (with Asio, `co_await
// boost::asio::post(executor, boost::asio::use_awaitable)`). The handle is the result; the
// load's exception is thrown here. A frame destroyed while it waits gives the request up,
// as letting go of the Pending does; like any suspended coroutine, it must not be destroyed
// while the load may be ending, which would resume it.
template <class Handle>
class PendingAwaiter {
public:
    // The Pending outlives the awaiter: a temporary lives to the end of the full expression
    // of its co_await, in the coroutine's frame, suspended or not.
    explicit PendingAwaiter(Pending<Handle>& awaited) noexcept : pending(awaited) {}
    PendingAwaiter(const PendingAwaiter&) = delete;
    PendingAwaiter& operator=(const PendingAwaiter&) = delete;
    PendingAwaiter(PendingAwaiter&&) = delete;
    PendingAwaiter& operator=(PendingAwaiter&&) = delete;
    ~PendingAwaiter() {
        if (suspended) pending.state->forgetContinuation();
    }

    bool await_ready() const noexcept { return pending.ready() || !pending.state; }

    // Once the continuation is registered, the load may resume the coroutine on another
    // thread at once: nothing here touches the awaiter after that.
    bool await_suspend(std::coroutine_handle<> coroutine) {
        suspended = true;
        if (pending.state->resumeWhenDone(&resume, coroutine.address())) return true;
        suspended = false;
        return false;
    }

    Handle await_resume() {
        suspended = false;
        return pending.get();
    }

private:
    static void resume(void* coroutine) { std::coroutine_handle<>::from_address(coroutine).resume(); }

    Pending<Handle>& pending;
    bool suspended = false;
};

template <class Handle>
PendingAwaiter<Handle> operator co_await(Pending<Handle>&& pending) noexcept {
    return PendingAwaiter<Handle>(pending);
}
#endif

}  // namespace registry

#endif  // REGISTRY_PENDING_HPP
