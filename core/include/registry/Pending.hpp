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

namespace registry {

namespace detail {

// What a Pending shares with the load that completes it. complete() runs once.
template <class Handle>
class PendingState {
public:
    // `waiter` is told when the Pending gives up unfinished.
    explicit PendingState(KeyWaiter<Handle>& waiter) noexcept : told(waiter) {}

    void complete(std::exception_ptr failure, Handle made) noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            error = std::move(failure);
            handle = std::move(made);
            done.store(true, std::memory_order_release);
        }
        finished.notify_all();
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
    KeyWaiter<Handle>& told;
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<bool> done{false};
    std::atomic<bool> givenUp{false};
    std::exception_ptr error;
    Handle handle;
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
    ~Pending() { giveUp(); }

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
    std::shared_ptr<detail::PendingState<Handle>> state;
    Handle handle;
    bool holds = false;
};

}  // namespace registry

#endif  // REGISTRY_PENDING_HPP
