// Census: how many resources of each of `keys` keys are alive, from the start of their
// construction to the end of their destruction, and the most ever seen at once; what a test
// of a thread-safe cache reads to say that a key never had two live resources.
#ifndef TESTS_SUPPORT_CENSUS_HPP
#define TESTS_SUPPORT_CENSUS_HPP

#include <atomic>

template <int keys>
struct Census {
    std::atomic<int> alive[keys] = {};
    std::atomic<int> mostAtOnce{0};

    void enter(int key) {
        const int now = ++alive[key];
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {}
    }
    void leave(int key) { --alive[key]; }
};

#endif  // TESTS_SUPPORT_CENSUS_HPP
