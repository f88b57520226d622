// Visits when memory runs out. A thread's first visit allocates its record of visits: with
// each allocation of a new thread's first visit failing in turn, the visit throws
// std::bad_alloc before calling its visitor, and the cache and the heap are as they were.
// Every visit after the first allocates nothing.
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resources/ImageListKey.hpp"
#include "support/CacheOptions.hpp"
#include "support/FailEachAllocation.hpp"
#include "support/FailingNew.hpp"
#include "support/Latch.hpp"

namespace {

struct Probe {
    int value = 7;
};

template <class Set>
class VisitUnderAllocationFailure : public SettledTest<Set> {
protected:
    using Handle = HandleOf<Set, Probe>;
    using Cache = typename Visiting<Set>::template Cache<ImageListKey, Probe>;

    Cache cache{[](const ImageListKey&) { return Handle(new Probe); }};
};
#ifndef REGISTRY_TESTS_WITHOUT_RCU
using VisitedSets = ::testing::Types<ThreadSafe<registry::StdHandles>, Striped<registry::BoostHandles>>;
#else
using VisitedSets = ::testing::Types<Striped<registry::BoostHandles>>;
#endif
TYPED_TEST_SUITE(VisitUnderAllocationFailure, VisitedSets, OptionSetName);

TYPED_TEST(VisitUnderAllocationFailure, AThreadsFirstVisitFailsBeforeItsVisitor) {
    const ImageListKey key("a-family-name-too-long-to-be-short", {1, 2});
    const typename TestFixture::Handle held = this->cache.get(key);

    // Threads that have visited, each kept alive with its record, until one of them had to
    // allocate a record: then no record is free, and the next thread's first visit allocates.
    Latch parkedMayEnd(1);
    std::vector<std::thread> parked;
    for (bool allocated = false; !allocated && parked.size() < 256;) {
        Latch visited(1);
        parked.emplace_back([&] {
            const long before = failing_new::liveBlocks();
            EXPECT_TRUE(this->cache.visit(key, [](Probe&) {}));
            allocated = failing_new::liveBlocks() > before;
            visited.countDown();
            EXPECT_TRUE(parkedMayEnd.waitFor());
        });
        ASSERT_TRUE(visited.waitFor());
    }

    // Each allocation of a new thread's first visit failing in turn, until one gets through with
    // no failure: each must throw before the visitor runs, with the heap as it was, or be
    // swallowed by the C++ runtime while the visit goes on whole. MinGW's libstdc++ registers a
    // thread-local's destructor with a nothrow allocation whose failure it ignores; the record
    // is then never given back, and the visit still works.
    long failed = 0;
    bool called = false;
    for (long k = 1; k < 1000; ++k) {
        called = false;
        const long blocksBefore = failing_new::liveBlocks();
        std::exception_ptr failure;
        failing_new::failAt(k);
        // The thread's own start may be the allocation that fails: that, too, must leave
        // nothing behind.
        try {
            std::thread visitor([&] {
                try {
                    static_cast<void>(
                        this->cache.visit(key, [&](const Probe& probe) { called = probe.value == 7; }));
                } catch (const std::bad_alloc&) {
                    failure = std::current_exception();
                }
            });
            visitor.join();
        } catch (const std::bad_alloc&) {
            failure = std::current_exception();
        }
        const bool injected = failing_new::fired();
        failing_new::disarm();
        if (!injected) {
            EXPECT_FALSE(failure) << "std::bad_alloc with no allocation made to fail";
            break;
        }
        if (!failure) {
            EXPECT_TRUE(called) << at(k) << ": swallowed, yet the visit did not see its resource";
            continue;
        }
        ++failed;
        const long blocks = failing_new::liveBlocks();
        const bool servedStill = this->cache.get(key) == held;
        EXPECT_FALSE(called) << at(k) << ": the visitor ran, yet the visit failed";
        EXPECT_TRUE(servedStill) << at(k);
        EXPECT_EQ(blocks, blocksBefore) << at(k);
    }
    parkedMayEnd.countDown();
    for (auto& thread : parked) thread.join();
    EXPECT_GE(failed, 2) << "the thread's start and the first visit's record must each allocate";
    EXPECT_TRUE(called);
    EXPECT_EQ(held.use_count(), 1);
}

TYPED_TEST(VisitUnderAllocationFailure, AVisitAfterTheFirstAllocatesNothing) {
    const ImageListKey key("a-family-name-too-long-to-be-short", {3});
    const typename TestFixture::Handle held = this->cache.get(key);
    const ImageListKey absentKey("absent", {3});
    static_cast<void>(this->cache.visit(key, [](Probe&) {}));
    const long before = failing_new::allocations();
    int seen = 0;
    const bool visited = this->cache.visit(key, [&](const Probe& probe) { seen = probe.value; });
    const bool absent = this->cache.visit(absentKey, [&](Probe&) { seen = 0; });
    const long allocated = failing_new::allocations() - before;
    EXPECT_TRUE(visited);
    EXPECT_FALSE(absent);
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(allocated, 0);
}

}  // namespace
