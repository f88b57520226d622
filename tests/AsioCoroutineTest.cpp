// asyncGet awaited in C++20 coroutines. A token that starts the operation at the co_await
// (use_awaitable, deferred) runs the initiation after the statement that made it has ended:
// what asyncGet was given, a temporary key and executor here, must be the operation's own
// by then. Built where the compiler has coroutines; AddressSanitizer sees a read of what is
// gone.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>
#if BOOST_VERSION >= 108000
#include <boost/asio/deferred.hpp>
#endif

#include <registry/AsioGet.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>

#ifdef REGISTRY_ASIO_HAS_CANCELLATION
#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

namespace {

struct Options : registry::CacheOptions {
    using Index = registry::StripedHashedIndex;
    using Handles = registry::StdHandles;
};
using Cache = registry::RessourceCache<std::string, std::string, Options>;
using Handle = std::shared_ptr<std::string>;

// Long enough to live on the heap, where a read after its end is seen.
std::string longKey() {
    std::string key(48, 'k');
    return key;
}

class AsioCoroutineTest : public ::testing::Test {
protected:
    // Runs `body` as a coroutine on an io_context to its end, and returns what it returned.
    std::string run(boost::asio::awaitable<std::string> body) {
        boost::asio::io_context context;
        std::string result;
        std::exception_ptr failure;
        boost::asio::co_spawn(context, std::move(body), [&](std::exception_ptr error, std::string value) {
            failure = std::move(error);
            result = std::move(value);
        });
        context.run();
        if (failure) std::rethrow_exception(failure);
        return result;
    }

    Cache cache{[](const std::string& key) { return std::make_shared<std::string>("made " + key); }};
    boost::asio::thread_pool pool{1};
};

TEST_F(AsioCoroutineTest, UseAwaitableAwaitedInALaterStatement) {
    auto awaitLater = [this]() -> boost::asio::awaitable<std::string> {
        auto operation =
            registry::asyncGet(cache, longKey(), pool.get_executor(), boost::asio::use_awaitable);
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        const Handle made = co_await std::move(operation);
        co_return made ? *made : std::string("nothing");
    };
    EXPECT_EQ(run(awaitLater()), "made " + longKey());
    EXPECT_EQ(run(awaitLater()), "made " + longKey()) << "a hit";
}

#if BOOST_VERSION >= 108000
TEST_F(AsioCoroutineTest, DeferredStartedInALaterStatement) {
    auto startLater = [this]() -> boost::asio::awaitable<std::string> {
        auto operation = registry::asyncGet(cache, longKey(), pool.get_executor(), boost::asio::deferred);
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        const Handle made = co_await std::move(operation)(boost::asio::use_awaitable);
        co_return made ? *made : std::string("nothing");
    };
    EXPECT_EQ(run(startLater()), "made " + longKey());
}
#endif

#ifdef REGISTRY_ASIO_HAS_CANCELLATION
// A get raced against a timer with Asio's awaitable operators: the operator cancels the one
// that loses. A get whose load has not run when the timer fires is given up, and its load
// never runs; a hit wins.
TEST_F(AsioCoroutineTest, AGetThatLosesARaceWithATimerIsGivenUp) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context loads;
    int calls = 0;
    Cache counted{[&calls](const std::string& key) {
        ++calls;
        return std::make_shared<std::string>("made " + key);
    }};
    auto raceATimer = [&](const std::string& key) -> boost::asio::awaitable<std::string> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(1));
        auto won =
            co_await(registry::asyncGet(counted, key, loads.get_executor(), boost::asio::use_awaitable) ||
                     timer.async_wait(boost::asio::use_awaitable));
        if (won.index() == 1) co_return "the timer";
        const Handle& made = std::get<0>(won);
        co_return made ? *made : std::string("nothing");
    };
    EXPECT_EQ(run(raceATimer(longKey())), "the timer");
    loads.run();
    EXPECT_EQ(calls, 0) << "the get that lost was given up before its load ran";
    const Handle held = counted.get(longKey());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(run(raceATimer(longKey())), "made " + longKey()) << "a hit completes first";
}
#endif

}  // namespace
