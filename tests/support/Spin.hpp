// Spin: how stress tests let two threads go at the same moment, which a latch's wake-ups,
// microseconds apart, cannot: each thread spins on a shared count instead, and a thread's
// start is moved by a given number of spins against the other's.
#ifndef TESTS_SUPPORT_SPIN_HPP
#define TESTS_SUPPORT_SPIN_HPP

#include <atomic>
#include <chrono>
#include <thread>

// Spins while `until()` is false, letting others have the core now and then, in case the
// machine has fewer cores free than there are threads.
template <class Predicate>
void spinUntil(Predicate until) {
    for (unsigned spins = 1; !until(); ++spins)
        if (spins % 4096 == 0) std::this_thread::yield();
}

// Spins `spins` times (none if it is not above zero), each a write and a read that the
// compiler keeps.
inline void spinFor(int spins) {
    for (volatile int spin = 0; spin < spins; spin = spin + 1) {}
}

// The rounds of a stress, as many as asked or as many as its time allows, whichever ends
// first: where the machine has fewer free cores than the stress has threads, each round waits
// for the scheduler, and the stress then runs fewer rounds rather than for minutes. One
// thread starts each round once the others have ended the one before; they wait for it.
class Rounds {
public:
    Rounds(int asked, std::chrono::milliseconds allowed)
        : most(asked), deadline(std::chrono::steady_clock::now() + allowed) {}

    // For the thread that starts the rounds: the next round's number, from 1, or 0 once they
    // are over, which the others are told.
    int next() {
        if (started == most || std::chrono::steady_clock::now() > deadline) {
            over.store(true, std::memory_order_release);
            return 0;
        }
        current.store(++started, std::memory_order_release);
        return started;
    }

    // For the others: waits until round `each` begins; false if the rounds ended before it.
    bool await(int each) {
        spinUntil([&] {
            return current.load(std::memory_order_acquire) >= each || over.load(std::memory_order_acquire);
        });
        return current.load(std::memory_order_acquire) >= each;
    }

    // How many rounds were started.
    int run() const { return started; }

private:
    const int most;
    const std::chrono::steady_clock::time_point deadline;
    int started = 0;
    std::atomic<int> current{0};
    std::atomic<bool> over{false};
};

#endif  // TESTS_SUPPORT_SPIN_HPP
