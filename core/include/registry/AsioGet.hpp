// AsioGet: a thread-safe cache's asynchronous get in Boost.Asio's terms: an Asio executor
// runs the loads, and any completion token receives the result: a callback, use_future,
// use_awaitable in a C++20 coroutine. Including it also lets RessourceCache::getAsync take an
// Asio executor, and brings use_awaitable where Asio has coroutines (see the includes). With
// Boost 1.77 or later a get follows Asio's per-operation cancellation (see asyncGet).
#ifndef REGISTRY_ASIOGET_HPP
#define REGISTRY_ASIOGET_HPP

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/is_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/version.hpp>
// Asio's per-operation cancellation came with Boost 1.77. Defined (empty) where asyncGet
// follows it.
#if BOOST_VERSION >= 107700
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#define REGISTRY_ASIO_HAS_CANCELLATION
#endif
// use_awaitable, where the compiler has coroutines and Asio takes them: g++ at C++20 as it
// stands, clang++ 14 with Boost 1.74 once BOOST_ASIO_HAS_CO_AWAIT is defined (that Asio looks
// for clang's coroutines beside libc++ alone). <utility> comes before it: Boost 1.74's
// awaitable.hpp calls std::exchange without including it.
#if defined(__cpp_impl_coroutine) && defined(BOOST_ASIO_HAS_CO_AWAIT)
#include <boost/asio/use_awaitable.hpp>
#endif

#include "registry/LoadTask.hpp"
#include "registry/detail/AsyncGets.hpp"
#include "registry/detail/AsyncLoads.hpp"

namespace registry {

namespace detail {

template <class Executor>
constexpr bool isAsioExecutor =
    boost::asio::execution::is_executor<Executor>::value || boost::asio::is_executor<Executor>::value;

template <class Executor>
struct TaskSubmission<
    Executor, std::enable_if_t<isAsioExecutor<Executor> && !std::is_invocable<Executor&, LoadTask>::value>> {
    static constexpr bool accepted = true;
    static void submit(Executor& executor, LoadTask task) { boost::asio::post(executor, std::move(task)); }
};

// The executor that a handler runs on, kept busy until the handler has run, as Asio's own
// operations keep it: an io_context's run() does not return while a get waits.
template <class Executor, class = void>
class HandlerWork {
public:
    explicit HandlerWork(const Executor& executor) : guard(executor) {}
    Executor executor() const { return guard.get_executor(); }

private:
    boost::asio::executor_work_guard<Executor> guard;
};
template <class Executor>
class HandlerWork<Executor, std::enable_if_t<boost::asio::execution::is_executor<Executor>::value>> {
public:
    explicit HandlerWork(const Executor& executor)
        : tracked(boost::asio::prefer(executor, boost::asio::execution::outstanding_work_t::tracked)) {}
    auto executor() const { return tracked; }

private:
    std::decay_t<decltype(boost::asio::prefer(std::declval<const Executor&>(),
                                              boost::asio::execution::outstanding_work_t::tracked))>
        tracked;
};

#ifdef REGISTRY_ASIO_HAS_CANCELLATION
// The handler's cancellation slot, where it has one: a terminal or partial signal gives the
// get up, and its handler completes with operation_aborted. A total one is not followed: the
// load the get started or joined may have run.
template <class Slot>
class GetCancellation {
public:
    explicit GetCancellation(Slot handlers) noexcept : slot(std::move(handlers)) {}

    template <class Waiter>
    void attach(const std::shared_ptr<Waiter>& waiter) {
        if (!slot.is_connected()) return;
        slot.template emplace<OnSignal<Waiter>>(waiter);
    }
    // Before the handler runs, on its executor, as Asio's own operations do: the slot is not
    // thread-safe, and its signal is emitted there.
    void detach() noexcept { slot.clear(); }

private:
    template <class Waiter>
    struct OnSignal {
        explicit OnSignal(std::shared_ptr<Waiter> signalled) noexcept : waiter(std::move(signalled)) {}
        void operator()(boost::asio::cancellation_type type) const {
            using boost::asio::cancellation_type;
            if ((type & (cancellation_type::terminal | cancellation_type::partial)) ==
                cancellation_type::none)
                return;
            waiter->completion.cancel(
                std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
        }
        std::shared_ptr<Waiter> waiter;
    };
    Slot slot;
};
template <class Handler>
auto cancellationOf(const Handler& handler) noexcept {
    return GetCancellation<boost::asio::associated_cancellation_slot_t<Handler>>(
        boost::asio::get_associated_cancellation_slot(handler));
}
#else
// No cancellation before Boost 1.77.
class GetCancellation {
public:
    template <class Waiter>
    void attach(const std::shared_ptr<Waiter>& /*waiter*/) noexcept {}
    void detach() noexcept {}
};
template <class Handler>
GetCancellation cancellationOf(const Handler& /*handler*/) noexcept {
    return {};
}
#endif

}  // namespace detail

// The resource for `key` from `cache`, its load on `executor`, to `token`, whose signature is
// void(std::exception_ptr, Handle): with use_future the future throws what the load threw,
// with use_awaitable the co_await does. The handler runs on its associated executor (by
// default `executor`), never inside this call, a hit included. What completes it is what
// completes getAsync: see RessourceCache.
//
// With Boost 1.77 or later, a terminal or partial cancellation of a get that waits (through
// the handler's cancellation slot: bind_cancellation_slot, a coroutine's, the awaitable
// operators') gives it up as Pending::giveUp() does, and completes it with a
// boost::system::system_error of operation_aborted; a get that completed first is not
// changed. As for Asio's own operations, the signal is emitted on the handler's executor.
template <class Cache, class Executor, class CompletionToken>
auto asyncGet(Cache& cache, const typename Cache::key_type& key, const Executor& executor,
              CompletionToken&& token) {
    static_assert(detail::isAsioExecutor<Executor>,
                  "registry::asyncGet(): the executor must be an Asio executor (an io_context's, a "
                  "thread_pool's, an any_io_executor); RessourceCache::getAsync takes a callable one");
    using Handle = typename Cache::Handle;
    // The key and the executor go to async_initiate as arguments, which it decay-copies for a
    // token that starts the operation later (use_awaitable, deferred): the caller's own may be
    // gone by then. The cache is the caller's to keep alive, as for any get.
    return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, Handle)>(
        [](auto handler, Cache* target, const typename Cache::key_type& asked, const Executor& loadsOn) {
            using Work =
                detail::HandlerWork<decltype(boost::asio::get_associated_executor(handler, loadsOn))>;
            Work work(boost::asio::get_associated_executor(handler, loadsOn));
            auto cancellation = detail::cancellationOf(handler);
            auto attach = [cancellation](const auto& waiter) mutable { cancellation.attach(waiter); };
            try {
                detail::AsyncGets<Cache>::callbackGet(
                    *target, asked, loadsOn,
                    [handler = std::move(handler), work = std::move(work), cancellation](
                        std::exception_ptr error, Handle resource) mutable {
                        // The work goes with the handler: a get given up stays with the load it
                        // joined, maybe long after its handler has run.
                        const auto on = work.executor();
                        boost::asio::post(
                            on, [handler = std::move(handler), work = std::move(work), cancellation,
                                 error = std::move(error), resource = std::move(resource)]() mutable {
                                cancellation.detach();
                                handler(std::move(error), std::move(resource));
                            });
                    },
                    attach);
            } catch (...) {
                cancellation.detach();
                throw;
            }
        },
        token, &cache, key, executor);
}

}  // namespace registry

#endif  // REGISTRY_ASIOGET_HPP
