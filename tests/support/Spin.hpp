// Spin: how stress tests let two threads go at the same moment, which a latch's wake-ups,
// microseconds apart, cannot: each thread spins on a shared count instead, and a thread's
// start is moved by a given number of spins against the other's.
#ifndef TESTS_SUPPORT_SPIN_HPP
#define TESTS_SUPPORT_SPIN_HPP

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

#endif  // TESTS_SUPPORT_SPIN_HPP
