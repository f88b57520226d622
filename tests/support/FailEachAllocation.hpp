// failEachAllocationInTurn: runs an operation again and again, with the first, then the
// second, then each further allocation made to fail, until it gets through; what a test
// uses to prove that an operation keeps its promises when any one allocation fails.
#ifndef TESTS_SUPPORT_FAILEACHALLOCATION_HPP
#define TESTS_SUPPORT_FAILEACHALLOCATION_HPP

#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/FailingNew.hpp"

// Runs arrange(k), then attempt() with the k-th allocation failing, for k = 1, 2, ...
// until an attempt gets through; after each failed one, check(k) with nothing failing.
// Returns how many allocations could fail, that is the number of failed attempts.
//
// GoogleTest allocates for a failed expectation and for a trace, so a check takes all its
// measurements first and only then judges them, naming k in its messages.
template <class Arrange, class Attempt, class Check>
long failEachAllocationInTurn(Arrange arrange, Attempt attempt, Check check) {
    for (long k = 1;; ++k) {
        arrange(k);
        bool threw = false;
        failing_new::failAt(k);
        try {
            attempt();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool injected = failing_new::fired();
        failing_new::disarm();

        if (!threw) {
            // A failure swallowed on the way is worse than one let out: what was built
            // is not what was asked for.
            EXPECT_FALSE(injected) << "allocation " << k << " failed, yet the operation reported success";
            return injected ? -1 : k - 1;
        }
        check(k);
        EXPECT_TRUE(injected) << "std::bad_alloc escaped with no allocation made to fail";
        if (::testing::Test::HasFatalFailure() || k > 100000) return -1;
    }
}

inline std::string at(long k) {
    return "when allocation " + std::to_string(k) + " failed";
}

#endif  // TESTS_SUPPORT_FAILEACHALLOCATION_HPP
