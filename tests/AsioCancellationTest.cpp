// asyncGet under Asio's per-operation cancellation (Boost 1.77 and later): a signal on the
// handler's slot gives the get up as Pending::giveUp() does, and the handler completes once,
// with operation_aborted or with what the load made, whichever comes first. Built against
// the system's Boost too, where these tests are left out: asyncGet has no cancellation there.
#include <registry/AsioGet.hpp>

#ifdef REGISTRY_ASIO_HAS_CANCELLATION

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <registry/RessourceCache.hpp>

#include "support/AsyncProbes.hpp"
#include "support/CacheOptions.hpp"
#include "support/Latch.hpp"
#include "support/Spin.hpp"

namespace {

using boost::asio::cancellation_type;

template <class Set>
class AsioCancellationTest : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<std::string, std::string>;
    using Handle = HandleOf<Set, std::string>;

    // What one get's handler was called with, and how often.
    struct Outcome {
        int calls = 0;
        bool aborted = false;
        Handle resource;
        // Whether the slot still held a handler of the get's as the handler ran.
        bool slotHeld = false;
    };

    // A get of `key` whose loads the `loads` context runs, completed on `frames` and
    // cancelled through `signal`.
    void start(const std::string& key, boost::asio::cancellation_signal& signal, Outcome& outcome) {
        registry::asyncGet(
            cache, key, loads.get_executor(),
            boost::asio::bind_cancellation_slot(
                signal.slot(), boost::asio::bind_executor(
                                   frames, [&outcome, &signal](std::exception_ptr error, Handle resource) {
                                       ++outcome.calls;
                                       outcome.slotHeld = signal.slot().has_handler();
                                       outcome.aborted = abortedBy(error);
                                       outcome.resource = std::move(resource);
                                   })));
    }

    static bool abortedBy(const std::exception_ptr& error) {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& aborted) {
            return aborted.code() == boost::asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }

    // Runs the handlers posted so far, and those they post.
    void runFrames() {
        frames.restart();
        frames.poll();
    }

    std::atomic<int> calls{0};
    std::function<void()> whileMaking;
    Cache cache{[this](const std::string& key) {
        ++calls;
        if (whileMaking) whileMaking();
        return Handle(new std::string("made " + key));
    }};
    boost::asio::io_context loads;
    boost::asio::io_context frames;
};
TYPED_TEST_SUITE(AsioCancellationTest, ThreadSafeSets, OptionSetName);

TYPED_TEST(AsioCancellationTest, ATerminalOrPartialSignalGivesUpAGetWhoseLoadWaits) {
    // `all` has total among its bits: a signal is followed if any of its bits is.
    for (const cancellation_type type :
         {cancellation_type::terminal, cancellation_type::partial, cancellation_type::all}) {
        SCOPED_TRACE(static_cast<int>(type));
        const std::string key = "wall" + std::to_string(static_cast<int>(type));
        boost::asio::cancellation_signal signal;
        typename TestFixture::Outcome outcome;
        this->start(key, signal, outcome);
        this->runFrames();
        ASSERT_EQ(outcome.calls, 0) << "the load has not run";
        signal.emit(type);
        this->runFrames();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.aborted);
        EXPECT_FALSE(outcome.resource);
        // The key was given back as its last waiter gave up: a get makes the resource at
        // once, without waiting for the load task, which then finds nothing to do.
        Latch made(1);
        std::thread getter([&] {
            EXPECT_EQ(*this->cache.get(key), "made " + key);
            made.countDown();
        });
        const bool madeAtOnce = made.waitFor(std::chrono::seconds(10));
        // Lets a get that waits for the load task go on, if the key was kept.
        this->loads.restart();
        this->loads.run();
        getter.join();
        EXPECT_TRUE(madeAtOnce) << "a get waited for the load task of a get given up";
        EXPECT_EQ(this->calls, 1) << "a load that every waiter gave up must not run";
        this->calls = 0;
        signal.emit(type);
        this->runFrames();
        EXPECT_EQ(outcome.calls, 1) << "a signal after the handler ran reaches nothing";
    }
}

TYPED_TEST(AsioCancellationTest, ATotalSignalIsNotFollowed) {
    boost::asio::cancellation_signal signal;
    typename TestFixture::Outcome outcome;
    this->start("door", signal, outcome);
    signal.emit(cancellation_type::total);
    this->loads.run();
    this->runFrames();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.aborted);
    ASSERT_TRUE(outcome.resource);
    EXPECT_EQ(*outcome.resource, "made door");
}

TYPED_TEST(AsioCancellationTest, ACancelledGetLeavesTheLoadItJoinedToTheOthers) {
    boost::asio::cancellation_signal first;
    boost::asio::cancellation_signal second;
    typename TestFixture::Outcome cancelled;
    typename TestFixture::Outcome kept;
    this->start("floor", first, cancelled);
    this->start("floor", second, kept);
    first.emit(cancellation_type::terminal);
    this->loads.run();
    this->runFrames();
    EXPECT_EQ(this->calls, 1);
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_TRUE(cancelled.aborted);
    EXPECT_EQ(kept.calls, 1);
    ASSERT_TRUE(kept.resource);
    EXPECT_EQ(*kept.resource, "made floor");
}

// The load goes on for a Pending that joined it, and waits for the loads' context, which
// runs once the frames' has run out of work: the cancelled get, its handler run, holds
// that context's work no longer.
TYPED_TEST(AsioCancellationTest, ACancelledGetLeavesItsHandlersExecutorOnceItsHandlerHasRun) {
    auto other = this->cache.getAsync("beam", this->loads.get_executor());
    boost::asio::cancellation_signal signal;
    typename TestFixture::Outcome outcome;
    this->start("beam", signal, outcome);
    signal.emit(cancellation_type::terminal);
    this->runFrames();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.aborted);
    EXPECT_TRUE(this->frames.stopped()) << "a run() of the frames' context would not return";
    this->loads.run();
    const auto made = other.get();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "made beam");
    EXPECT_EQ(this->calls, 1);
}

TYPED_TEST(AsioCancellationTest, WhatALoadMakesForACancelledGetIsReleased) {
    Latch making(1);
    Latch cancelled(1);
    this->whileMaking = [&] {
        making.countDown();
        EXPECT_TRUE(cancelled.waitFor());
    };
    boost::asio::cancellation_signal signal;
    typename TestFixture::Outcome outcome;
    this->start("roof", signal, outcome);
    std::thread loader([this] { this->loads.run(); });
    ASSERT_TRUE(making.waitFor());
    signal.emit(cancellation_type::terminal);
    this->runFrames();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.aborted) << "a load under way does not hold the handler back";
    EXPECT_TRUE(this->frames.stopped()) << "nor its executor, once the handler has run";
    cancelled.countDown();
    loader.join();
    this->runFrames();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(this->calls, 1);
    EXPECT_EQ(this->cache.count(), 0) << "nobody holds what the load made";
}

TYPED_TEST(AsioCancellationTest, ASignalAfterTheGetCompletedChangesNothing) {
    boost::asio::cancellation_signal signal;
    typename TestFixture::Outcome outcome;
    this->start("window", signal, outcome);
    this->loads.run();
    // The handler is posted, not run yet.
    signal.emit(cancellation_type::terminal);
    this->runFrames();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.aborted);
    ASSERT_TRUE(outcome.resource);
    EXPECT_EQ(*outcome.resource, "made window");
}

// A slot that cannot take the get's cancellation handler, as one whose memory runs out.
struct RefusingSlot {
    bool is_connected() const noexcept { return true; }
    template <class CancellationHandler, class... Args>
    CancellationHandler& emplace(Args&&... /*args*/) {
        throw std::bad_alloc();
    }
    void clear() noexcept {}
};

// Its initiation throws, and leaves nothing behind: no load queued, no handler to run, the
// handler's executor idle.
TYPED_TEST(AsioCancellationTest, AnInitiationWhoseSlotRefusesTheHandlerStartsNothing) {
    int handled = 0;
    EXPECT_THROW(
        registry::asyncGet(
            this->cache, "stair", this->loads.get_executor(),
            boost::asio::bind_cancellation_slot(
                RefusingSlot(),
                boost::asio::bind_executor(
                    this->frames, [&handled](std::exception_ptr /*error*/,
                                             typename TestFixture::Handle /*resource*/) { ++handled; }))),
        std::bad_alloc);
    const std::size_t queued = this->loads.run();
    this->runFrames();
    EXPECT_EQ(queued, 0U) << "a get that threw queued its load";
    EXPECT_EQ(handled, 0) << "the handler of a get that threw must never run";
    EXPECT_TRUE(this->frames.stopped()) << "a get that threw keeps its handler's executor busy";
    EXPECT_EQ(this->calls, 0);
}

TYPED_TEST(AsioCancellationTest, AHitCompletesWhateverTheSignal) {
    const auto held = this->cache.get("chair");
    boost::asio::cancellation_signal signal;
    typename TestFixture::Outcome outcome;
    this->start("chair", signal, outcome);
    signal.emit(cancellation_type::terminal);
    this->runFrames();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.resource, held);
}

// However the get ends, its slot holds nothing of it by the time its handler runs: the
// handler may end what owns the slot (a coroutine's frame, the awaitable operators' state), or
// bind the slot to its next operation.
TYPED_TEST(AsioCancellationTest, TheSlotIsClearedBeforeTheHandlerRuns) {
    struct Ending {
        const char* name;
        bool hit;
        bool cancelled;
    };
    for (const Ending ending : {Ending{"a hit", true, false}, Ending{"a load", false, false},
                                Ending{"a cancellation", false, true}}) {
        SCOPED_TRACE(ending.name);
        const std::string key = std::string("shelf after ") + ending.name;
        const typename TestFixture::Handle held =
            ending.hit ? this->cache.get(key) : typename TestFixture::Handle();
        boost::asio::cancellation_signal signal;
        typename TestFixture::Outcome outcome;
        this->start(key, signal, outcome);
        if (ending.cancelled) signal.emit(cancellation_type::terminal);
        this->loads.restart();
        this->loads.run();
        this->runFrames();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.aborted, ending.cancelled);
        EXPECT_EQ(static_cast<bool>(outcome.resource), !ending.cancelled);
        EXPECT_FALSE(outcome.slotHeld) << "the handler ran with the get's cancellation handler in its slot";
        EXPECT_FALSE(signal.slot().has_handler());
    }
}

// The load ends on its thread while the frames' thread cancels, a little later each round,
// from at once to about four times as long as a load takes alone: the handler runs once, with one or
// the other, and what the load made is held only if the handler has it.
TYPED_TEST(AsioCancellationTest, ACancellationRacingTheCompletionCompletesOnce) {
    using Clock = std::chrono::steady_clock;
    constexpr int rounds = 300;
    // What a load takes here (the fastest of a few: the first pays for what is cold), and
    // what a spin takes, to spread the cancellations over it.
    auto loadTime = Clock::duration::max();
    for (int each = 0; each < 5; ++each) {
        const auto begun = Clock::now();
        static_cast<void>(registry::asyncGet(this->cache, "measured" + std::to_string(each),
                                             this->loads.get_executor(), boost::asio::use_future));
        this->loads.restart();
        this->loads.run();
        loadTime = std::min(loadTime, Clock::now() - begun);
    }
    constexpr int measuredSpins = 100000;
    const auto spinsBegun = Clock::now();
    spinFor(measuredSpins);
    const double spinsPerLoad = measuredSpins * std::chrono::duration<double>(loadTime) /
                                std::chrono::duration<double>(Clock::now() - spinsBegun);
    int aborted = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string key = "tile" + std::to_string(round);
        boost::asio::cancellation_signal signal;
        typename TestFixture::Outcome outcome;
        this->start(key, signal, outcome);
        // Both threads spin, so that neither waits to be woken: 1 once the loader spins, 2 to go.
        std::atomic<int> stage{0};
        this->loads.restart();
        std::thread loader([&] {
            stage.store(1, std::memory_order_release);
            spinUntil([&] { return stage.load(std::memory_order_acquire) == 2; });
            this->loads.run();
        });
        spinUntil([&] { return stage.load(std::memory_order_acquire) == 1; });
        stage.store(2, std::memory_order_release);
        spinFor(static_cast<int>(4 * spinsPerLoad * round / rounds));
        signal.emit(cancellation_type::terminal);
        loader.join();
        this->runFrames();
        ASSERT_EQ(outcome.calls, 1) << "round " << round;
        EXPECT_NE(outcome.aborted, static_cast<bool>(outcome.resource)) << "round " << round;
        EXPECT_EQ(this->cache.count(), outcome.resource ? 1 : 0) << "round " << round;
        aborted += outcome.aborted ? 1 : 0;
    }
    this->RecordProperty("aborted", aborted);
}

}  // namespace

#endif  // REGISTRY_ASIO_HAS_CANCELLATION
