// AsyncGets: how a thread-safe cache's asynchronous gets meet their keys: a miss starts a
// waiter, which finds the key's resource, joins the work under way on it, or reserves it and
// hands its load to the caller's executor; the load runs there, and a waiter that gives up
// frees a load nobody wants. Not the cache's menu: RessourceCache::getAsync is, and calls this
// once a hit has not served it.
#ifndef REGISTRY_DETAIL_ASYNCGETS_HPP
#define REGISTRY_DETAIL_ASYNCGETS_HPP

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "registry/Pending.hpp"
#include "registry/StillWanted.hpp"
#include "registry/detail/AsyncLoads.hpp"

namespace registry::detail {

// Reaches the cache's entries and keeper as a friend of the cache's.
template <class Cache>
struct AsyncGets {
    using Key = typename Cache::key_type;
    using Handle = typename Cache::Handle;
    using Core = AsyncCore<Cache>;
    using Claim = typename Core::Claim;

    // A miss that a Pending awaits.
    template <class Executor>
    static Pending<Handle> startPending(Cache& cache, const Key& key, const Executor& executor) {
        static_assert(Core::template submits<Executor>,
                      "registry::RessourceCache::getAsync(): the executor must be a callable that takes a "
                      "registry::LoadTask, or an Asio executor with <registry/AsioGet.hpp> included");
        using Waiter = typename Core::template Waiter<Executor, PendingCompletion<Handle>>;
        const auto waiter = std::make_shared<Waiter>(key, executor, cache.async);
        Pending<Handle> pending(std::shared_ptr<PendingState<Handle>>(waiter, &waiter->completion.state));
        joinOrLoad(cache, waiter, false);
        return pending;
    }

    // A get that a callback awaits: a hit, or a cache with no factory, calls it in this call.
    // On a miss, `beforeLooking` gets the waiter (a std::shared_ptr) before it looks at its
    // key, for a caller that may cancel it (its completion's cancel()).
    template <class Executor, class Callback, class BeforeLooking>
    static void callbackGet(Cache& cache, const Key& key, const Executor& executor, Callback&& onDone,
                            BeforeLooking&& beforeLooking) {
        // Its own message, for asyncGet on a single-threaded cache.
        if constexpr (Cache::asyncAllowed()) {
            Handle resource = cache.entries.find(key);
            if (resource) {
                cache.keeper.hit();
                onDone(std::exception_ptr(), std::move(resource));
                return;
            }
            if (!cache.factory) {
                onDone(std::exception_ptr(), std::move(resource));
                return;
            }
            using Waiter =
                typename Core::template Waiter<Executor, CallbackCompletion<Handle, std::decay_t<Callback>>>;
            const auto waiter =
                std::make_shared<Waiter>(key, executor, cache.async, std::forward<Callback>(onDone));
            beforeLooking(waiter);
            joinOrLoad(cache, waiter, false);
        }
    }

    // For a callback get that nobody cancels.
    struct NoCancellation {
        template <class Waiter>
        void operator()(const std::shared_ptr<Waiter>& /*waiter*/) const noexcept {}
    };

    // An asynchronous get's look at its key: finds its resource, joins the work under way on
    // it, or reserves it and loads (here, if it runs on the executor already). In the asking
    // call it throws std::bad_alloc, having changed nothing, if it cannot reserve or join;
    // on the executor that failure reaches the waiter.
    template <class Waiter>
    static void joinOrLoad(Cache& cache, const std::shared_ptr<Waiter>& waiter, bool onExecutor) {
        std::unique_ptr<Claim> claim;
        try {
            claim = std::make_unique<Claim>(cache.entries, waiter->key, waiter);
        } catch (...) {
            if (!onExecutor) throw;
            waiter->finish(std::current_exception(), Handle());
            return;
        }
        if (settledElsewhere(cache, *waiter, *claim)) return;
        if (onExecutor) {
            runLoad(cache, waiter->key, std::move(claim));
            return;
        }
        std::shared_ptr<typename Core::Flight> flight;
        try {
            flight = std::make_shared<typename Core::Flight>(cache.async, waiter->key, std::move(claim));
        } catch (...) {
            // Not moved: Flight takes it by reference, once its allocation has succeeded.
            // cppcheck-suppress accessMoved
            claim->fail(std::current_exception());
            return;
        }
        waiter->recordLoad(flight);
        waiter->submit(flight);
    }

    // What an asynchronous claim met, unless it reserved its key for a load: the work under
    // way on the key, which its waiter joined; the key's resource, which completes the
    // waiter; or the key's retained resource, published now, which completes the waiter too.
    template <class Waiter>
    static bool settledElsewhere(Cache& cache, Waiter& waiter, Claim& claim) {
        // Counted a hit too once the load it joined hands it the resource.
        if (claim.joined()) {
            cache.keeper.waited();
            if (std::shared_ptr<TaskWork> queued = claim.queuedLoad()) waiter.hurry(std::move(queued));
            return true;
        }
        if (!claim.isOurs()) {
            Handle found = claim.found();
            if (found) cache.keeper.hit();
            waiter.finish(std::exception_ptr(), std::move(found));
            return true;
        }
        // A retained resource is had at once, as a hit: its publication hands it to the
        // waiter, which waits on the claim's reservation.
        if (claim.revives()) {
            cache.publishRevived(claim);
            return true;
        }
        return false;
    }

    // An asynchronous load, on the executor, its key reserved. What it makes, or the
    // exception on the way, reaches the key's asynchronous waiters.
    static void runLoad(Cache& cache, const Key& key, std::unique_ptr<Claim> claim) noexcept {
        if (!claim->begin()) return;
        const RunningLoadScope running(&wantedBy, claim.get());
        // Outlives the claim: once its waiters have let go, the published handle's release
        // must be the last.
        Handle made;
        try {
            made = cache.makeFor(key, *claim);
        } catch (...) {
            claim->fail(std::current_exception());
        }
    }

    // Every asynchronous waiter on the key has given up: a load of it not yet begun gives
    // the key back now. A key that cannot be hashed or compared now is given back when the
    // load's task runs or is dropped instead.
    static void withdraw(Cache& cache, const Key& key) noexcept {
        try {
            cache.entries.withdraw(key);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the task gives the key back later
        }
    }

private:
    // What stillWanted() asks of the load that runs on its thread.
    static bool wantedBy(void* load) noexcept {
        try {
            return static_cast<Claim*>(load)->stillWanted();
        } catch (...) {  // a lock that fails tells nothing: go on
            return true;
        }
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ASYNCGETS_HPP
