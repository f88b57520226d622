// The asynchronous get in Boost.Asio's terms: completion tokens on the thread-safe caches,
// with the loads on a thread pool and the handlers on an io_context, and getAsync taking an
// Asio executor. What single flight and giving up mean is tested with the library's own
// executor type (AsyncGetTest); here, what Asio's conventions ask: a handler runs on its own
// executor, never inside the initiating call, and its executor has work while it waits.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <registry/AsioGet.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>

#include "support/CacheOptions.hpp"
#include "support/Latch.hpp"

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

// One failed load's exception, taken by waiters on several threads, each reading its message
// and letting it go on its own thread. Under ThreadSanitizer (the tsan preset runs it with the
// suppressions that the package installs) this is where libstdc++'s uninstrumented reference
// counts show: the exception and the string of its message are counted by atomics that the
// sanitizer does not see, so the free of the message by the last waiter looks unordered with
// another waiter's read. The threads here are ordered by nothing else (a relaxed flag hands
// each to the next, which the sanitizer does not take as an order, as it would not take the
// count's), so that the report comes on every run, and the suppressions must excuse it.
// Each keeps a std::exception_ptr to the exception past its catch, as a program that hands
// it on does, so that the last free is exception_ptr's own; one that ends in the catch
// instead leaves a report with no frame of libstdc++'s to match (docs/packaging.md says so).
template <class Error>
class SharedFailureTest : public ::testing::Test {};
using SharedErrors = ::testing::Types<std::runtime_error, std::logic_error>;
struct SharedErrorName {
    template <class Error>
    static std::string GetName(int /*index*/) {
        return std::is_same<Error, std::runtime_error>::value ? "runtime_error" : "logic_error";
    }
};
TYPED_TEST_SUITE(SharedFailureTest, SharedErrors, SharedErrorName);

struct SharedFailureOptions : registry::CacheOptions {
    using Index = registry::StripedHashedIndex;
    using Handles = registry::StdHandles;
};

TYPED_TEST(SharedFailureTest, WaitersOnSeveralThreadsTakeOneLoadsException) {
    using Handle = std::shared_ptr<std::string>;
    constexpr std::size_t waiters = 4;
    Latch joined(1);
    std::atomic<int> calls{0};
    boost::asio::thread_pool pool(2);
    std::vector<std::future<Handle>> futures;
    {
        registry::RessourceCache<std::string, std::string, SharedFailureOptions> cache(
            [&](const std::string& key) -> Handle {
                ++calls;
                EXPECT_TRUE(joined.waitFor());
                throw TypeParam("cannot load " + key);
            });
        for (std::size_t each = 0; each < waiters; ++each)
            futures.push_back(
                registry::asyncGet(cache, "broken", pool.get_executor(), boost::asio::use_future));
        joined.countDown();
        for (const auto& future : futures)
            ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        pool.join();
    }
    ASSERT_EQ(calls, 1) << "every waiter must have joined the one load";

    std::vector<std::string> told(waiters);
    std::vector<const void*> taken(waiters, nullptr);
    std::vector<std::atomic<bool>> letGo(waiters);
    std::vector<std::thread> threads;
    for (std::size_t each = 0; each < waiters; ++each)
        threads.emplace_back([&, each, future = std::move(futures[each])]() mutable {
            if (each > 0)
                while (!letGo[each - 1].load(std::memory_order_relaxed)) std::this_thread::yield();
            std::exception_ptr kept;
            try {
                future.get();
            } catch (const TypeParam& error) {
                taken[each] = &error;
                told[each] = error.what();
                kept = std::current_exception();
            }
            kept = nullptr;  // the last waiter's frees the exception, in exception_ptr's release
            letGo[each].store(true, std::memory_order_relaxed);
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t each = 0; each < waiters; ++each) {
        EXPECT_EQ(told[each], "cannot load broken") << "waiter " << each;
        EXPECT_EQ(taken[each], taken[0]) << "waiter " << each << " must take the load's own exception";
    }
}

}  // namespace
