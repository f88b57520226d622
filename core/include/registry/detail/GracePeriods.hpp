// GracePeriods: numbered grace periods of userspace RCU, run one after the other by a thread
// of the library's own while anybody waits for one, so that a dropped entry can be freed well
// under a millisecond after it left its chain, by a thread that drops entries. Not a deferred
// free list: whoever asks keeps what it waits to free, and looks whether its period is over.
//
// liburcu's call_rcu thread runs its callbacks in waves up to 10 ms apart: under churn, a
// stripe's batches were given up to it before their grace periods ended, and freed there,
// where the frees fought the releasing thread's allocator and were cold by then. Here a
// thread asks once a batch (a mutex and, if the periods' thread sleeps, a wake), and reads an
// atomic count at its next drops. The thread sleeps while nobody asks.
#ifndef REGISTRY_DETAIL_GRACEPERIODS_HPP
#define REGISTRY_DETAIL_GRACEPERIODS_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <urcu-bp.h>

#include "registry/detail/ThreadSanitizerRcu.hpp"

namespace registry::detail {

class GracePeriods {
public:
    // A period that never ends: what ask() returns when the periods' thread cannot start.
    static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

    // The number of a grace period that begins after this call: every read section that
    // began before the call has ended once it is over. Whatever the caller took out of the
    // readers' reach before the call may then be freed. Starts the periods' thread at the
    // first call; if it cannot start, returns `never` (and tries again at the next call).
    static std::uint64_t ask() noexcept {
        State& state = shared();
        std::uint64_t period = 0;
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.started && !start(state)) return never;
            // The period under way, if any, may have begun before the caller's changes.
            period = state.begun + 1;
            wake = state.asked < period && state.idle;
            if (state.asked < period) state.asked = period;
        }
        if (wake) state.askedMore.notify_one();
        return period;
    }

    // Whether period `period` is over. An acquire: what the readers of that period did comes
    // before what follows a true result.
    static bool over(std::uint64_t period) noexcept {
        return shared().ended.load(std::memory_order_acquire) >= period;
    }

    // Waits until every period asked for so far is over: for tests, which must see a batch's
    // period end. Never inside a read section, which the period would wait for.
    static void awaitAsked() {
        State& state = shared();
        std::unique_lock<std::mutex> lock(state.mutex);
        const std::uint64_t asked = state.asked;
        state.periodEnded.wait(lock, [&] { return state.ended.load(std::memory_order_relaxed) >= asked; });
    }

private:
    // The least time from one period's end to the next one's beginning. Each period
    // interrupts every processor that runs a thread of the program (liburcu-bp's membarrier):
    // back to back, the periods left a thread that misses and releases about as slow as
    // liburcu's call_rcu thread did, while 100 us to 500 us apart they made it twice as fast,
    // and 1 ms apart 10 % slower than that.
    static constexpr std::chrono::microseconds spacing{250};

    struct State {
        std::mutex mutex;
        std::condition_variable askedMore;
        std::condition_variable periodEnded;
        // Under the mutex: the last period asked for, and the last one begun.
        std::uint64_t asked = 0;
        std::uint64_t begun = 0;
        bool started = false;
        bool idle = false;
        // Written by the periods' thread once each period is over; read without the mutex.
        std::atomic<std::uint64_t> ended{0};
    };

    // Never destroyed, and the thread never joined: a table may drop entries as the program
    // exits. The thread then sleeps, or ends a last period.
    static State& shared() {
        static auto* const state = new State;
        return *state;
    }

    static bool start(State& state) noexcept {
        try {
            std::thread(&run, std::ref(state)).detach();
        } catch (const std::exception&) {
            return false;
        }
        state.started = true;
        return true;
    }

    // Begins a period after the other for as long as some are asked for, outside any read
    // section: this thread reads nothing that RCU guards.
    [[noreturn]] static void run(State& state) {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            state.idle = true;
            state.askedMore.wait(lock, [&] { return state.asked > state.begun; });
            state.idle = false;
            const std::uint64_t period = ++state.begun;
            lock.unlock();
            synchronize_rcu();
            tellSanitizerGracePeriodOver();
            state.ended.store(period, std::memory_order_release);
            lock.lock();
            state.periodEnded.notify_all();
            lock.unlock();
            std::this_thread::sleep_for(spacing);
            lock.lock();
        }
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_GRACEPERIODS_HPP
