// The asynchronous and batch gets when memory runs out: with each allocation of a miss
// failing in turn (the waiter, the reservation, the load task, the executor's queue, the
// resource's blocks), either the call throws std::bad_alloc or its waiter receives it; either
// way the key is free again, nothing made for it is alive, and the heap is as it was. A hit
// through getAsync allocates nothing.
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <registry/LoadTask.hpp>
#include <registry/Pending.hpp>

#include "resources/ImageListKey.hpp"
#include "support/CacheOptions.hpp"
#include "support/FailEachAllocation.hpp"
#include "support/FailingNew.hpp"

namespace {

struct Probe {
    explicit Probe(int& counted) : alive(counted) { ++alive; }
    ~Probe() { --alive; }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    int& alive;
};

// Runs what it is given on the test's thread, when told.
struct Queue {
    void operator()(registry::LoadTask task) const { tasks->push_back(std::move(task)); }
    void runAll() const {
        while (!tasks->empty()) {
            const registry::LoadTask task = tasks->front();
            tasks->pop_front();
            task();
        }
    }
    std::deque<registry::LoadTask>* tasks;
};

// Keys whose copies allocate, so that every copy the cache makes can fail.
const char* const family = "a-family-name-too-long-to-be-short";

template <class Set>
class AsyncUnderAllocationFailure : public SettledTest<Set> {
protected:
    using Handle = HandleOf<Set, Probe>;
    using Cache = typename Set::template Cache<ImageListKey, Probe>;

    Cache cache{[this](const ImageListKey&) { return Handle(new Probe(alive)); }};
    int alive = 0;
    std::deque<registry::LoadTask> tasks;

    // Fails each allocation of `attempt` in turn; after each failure, the bystander's
    // resource is still served, no resource but its is alive, the cache counts it alone
    // and the heap holds what it held before.
    template <class Attempt>
    long failEachAllocationOf(Attempt attempt) {
        const ImageListKey bystanderKey(family, {9, 9});
        const Handle bystander = cache.get(bystanderKey);
        long blocksBefore = 0;
        return failEachAllocationInTurn(
            [&](long) {
                Set::settle();
                blocksBefore = failing_new::liveBlocks();
            },
            attempt,
            [&](long k) {
                tasks.clear();
                Set::settle();
                const long blocks = failing_new::liveBlocks();
                const int count = cache.count();
                const int aliveNow = alive;
                const bool bystanderKept = cache.get(bystanderKey) == bystander;
                EXPECT_EQ(count, 1) << at(k) << ": a key of the failed get is still held";
                EXPECT_EQ(aliveNow, 1) << at(k) << ": what the failed get made must be gone";
                EXPECT_TRUE(bystanderKept) << at(k);
                EXPECT_EQ(blocks, blocksBefore) << at(k);
            });
    }
};
TYPED_TEST_SUITE(AsyncUnderAllocationFailure, ThreadSafeSets, OptionSetName);

TYPED_TEST(AsyncUnderAllocationFailure, AnAsynchronousMissFailsWholeOrNotAtAll) {
    const ImageListKey key(family, {1, 2, 3});
    const Queue executor{&this->tasks};
    typename TestFixture::Handle got;
    const long points = this->failEachAllocationOf([&] {
        auto pending = this->cache.getAsync(key, executor);
        executor.runAll();
        got = pending.get();
    });
    EXPECT_GT(points, 3) << "the waiter, the reservation, the task and the queue each allocate";
    ASSERT_TRUE(got);
    EXPECT_EQ(this->cache.get(key), got) << "the key must be served as if nothing had failed";
}

TYPED_TEST(AsyncUnderAllocationFailure, ABatchFailsWholeOrNotAtAll) {
    const std::vector<ImageListKey> keys{ImageListKey(family, {1}), ImageListKey(family, {2}),
                                         ImageListKey(family, {1})};
    std::vector<typename TestFixture::Handle> got;
    const long points = this->failEachAllocationOf([&] {
        got = this->cache.getAll(keys, [this](const std::vector<ImageListKey>& needed) {
            // Each handle whole before the vector takes it, so that a failure leaks nothing.
            std::vector<typename TestFixture::Handle> made;
            for (std::size_t each = 0; each < needed.size(); ++each)
                made.push_back(typename TestFixture::Handle(new Probe(this->alive)));
            return made;
        });
    });
    EXPECT_GT(points, 0);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_TRUE(got[0]);
    EXPECT_TRUE(got[1]);
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(this->cache.count(), 2) << "the batch's two keys (the bystander has gone)";
}

TYPED_TEST(AsyncUnderAllocationFailure, AnAsynchronousHitAllocatesNothing) {
    const ImageListKey key(family, {4, 5});
    const typename TestFixture::Handle held = this->cache.get(key);
    const Queue executor{&this->tasks};
    const long before = failing_new::allocations();
    auto pending = this->cache.getAsync(key, executor);
    const bool ready = pending.ready();
    const typename TestFixture::Handle got = pending.get();
    const long allocated = failing_new::allocations() - before;
    EXPECT_TRUE(ready);
    EXPECT_EQ(got, held);
    EXPECT_EQ(allocated, 0);
}

}  // namespace
