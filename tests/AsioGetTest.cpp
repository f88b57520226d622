// The asynchronous get in Boost.Asio's terms: completion tokens on the thread-safe caches,
// with the loads on a thread pool and the handlers on an io_context, and getAsync taking an
// Asio executor. What single flight and giving up mean is tested with the library's own
// executor type (AsyncGetTest); here, what Asio's conventions ask: a handler runs on its own
// executor, never inside the initiating call, and its executor has work while it waits.
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <registry/AsioGet.hpp>

#include "support/CacheOptions.hpp"

namespace {

// A completion token that starts the operation only when its result is called, as
// use_awaitable and deferred do: by then the key and the executor that the call was given
// may be gone.
struct StartedLater {};

}  // namespace

namespace boost::asio {
template <class Result>
class async_result<StartedLater, void(std::exception_ptr, Result)> {
public:
    template <class Initiation, class... Arguments>
    static auto initiate(Initiation initiation, StartedLater /*token*/, Arguments... arguments) {
        return [initiation = std::move(initiation),
                kept = std::make_tuple(std::move(arguments)...)](auto handler) mutable {
            std::apply([&](auto&... each) { std::move(initiation)(std::move(handler), std::move(each)...); },
                       kept);
        };
    }
};
}  // namespace boost::asio

namespace {

template <class Set>
class AsioGetTest : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<std::string, std::string>;
    using Handle = HandleOf<Set, std::string>;

    Cache cache{[this](const std::string& key) {
        ++calls;
        if (key == "broken") throw std::runtime_error("cannot load broken");
        return Handle(new std::string(key + " loaded on " +
                                      (std::this_thread::get_id() == asker ? "the asker" : "a worker")));
    }};
    std::atomic<int> calls{0};
    const std::thread::id asker = std::this_thread::get_id();
    boost::asio::thread_pool pool{2};
};
TYPED_TEST_SUITE(AsioGetTest, ThreadSafeSets, OptionSetName);

TYPED_TEST(AsioGetTest, AFutureGetsTheResourceOrTheFactorysException) {
    auto miss = registry::asyncGet(this->cache, "wall", this->pool.get_executor(), boost::asio::use_future);
    const auto made = miss.get();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "wall loaded on a worker");
    auto hit = registry::asyncGet(this->cache, "wall", this->pool.get_executor(), boost::asio::use_future);
    EXPECT_EQ(hit.get().get(), made.get());
    auto failed =
        registry::asyncGet(this->cache, "broken", this->pool.get_executor(), boost::asio::use_future);
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(this->calls, 2);
}

TYPED_TEST(AsioGetTest, AHandlerRunsOnItsExecutorAndNeverInTheCall) {
    boost::asio::io_context frames;
    const auto held = this->cache.get("floor");
    int ran = 0;
    typename TestFixture::Handle got;
    auto handler = [&](const std::exception_ptr& error, const typename TestFixture::Handle& resource) {
        EXPECT_FALSE(error);
        got = resource;
        ++ran;
    };
    registry::asyncGet(this->cache, "floor", frames.get_executor(), handler);
    EXPECT_EQ(ran, 0) << "a hit must complete as if posted, not inside the call";
    // A miss loads on the pool and completes on the frames' context, whose run() must wait
    // for it: the get counts as work.
    registry::asyncGet(this->cache, "roof", this->pool.get_executor(),
                       boost::asio::bind_executor(frames, handler));
    frames.run();
    EXPECT_EQ(ran, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "roof loaded on a worker");
}

TYPED_TEST(AsioGetTest, ATokenThatStartsLaterOwnsTheKeyAndTheExecutor) {
    using Handle = typename TestFixture::Handle;
    auto start = [this] {
        // Long enough to live on the heap, where a read after its end is seen.
        const std::string key(48, 'w');
        const auto executor = this->pool.get_executor();
        return registry::asyncGet(this->cache, key, executor, StartedLater{});
    }();
    std::promise<Handle> got;
    start([&got](const std::exception_ptr& error, Handle resource) {
        if (error)
            got.set_exception(error);
        else
            got.set_value(std::move(resource));
    });
    const Handle made = got.get_future().get();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, std::string(48, 'w') + " loaded on a worker");
}

TYPED_TEST(AsioGetTest, GetAsyncTakesAnAsioExecutor) {
    auto pending = this->cache.getAsync("door", this->pool.get_executor());
    const auto made = pending.get();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "door loaded on a worker");
}

}  // namespace
