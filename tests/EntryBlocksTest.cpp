// What a live resource costs on the heap beside itself, in blocks: a resource made by
// make_shared is one block, and its entry, whatever the cache keeps of it (the index's node,
// the control block that sees its last release, the table's link), should be one more. Counts
// are exact, so unlike timings they belong in a test.
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "support/CacheOptions.hpp"
#include "support/FailingNew.hpp"
#include "support/Latch.hpp"

namespace {

struct Probe {
    int value = 0;
};

template <class Handle>
Handle madeShared() {
    if constexpr (std::is_same<Handle, boost::shared_ptr<Probe>>::value)
        return boost::make_shared<Probe>();
    else
        return std::make_shared<Probe>();
}

// The blocks a live entry and its resource take together, as a cache of each option set keeps
// them. The single-threaded reclaiming stores still give each resource a control block of
// their own beside the index's node.
template <class Set>
constexpr double blocksOfALiveEntry() {
    return Set::reclaims && !Set::threadSafe ? 3 : 2;
}

template <class Set>
class EntryBlocks : public SettledTest<Set> {};

TYPED_TEST_SUITE(EntryBlocks, EveryOptionSet, OptionSetName);

TYPED_TEST(EntryBlocks, ALiveEntryWithAMakeSharedFactoryCostsItsResourceAndOneBlockMore) {
    using Handle = HandleOf<TypeParam, Probe>;
    typename TypeParam::template Cache<int, Probe> cache([](int /*key*/) { return madeShared<Handle>(); });
    // Enough entries that what a table allocates as it grows is a small part of the count.
    constexpr int entries = 1000;
    std::vector<Handle> held;
    held.reserve(entries);
    const long before = failing_new::liveBlocks();
    for (int key = 0; key < entries; ++key) held.push_back(cache.get(key));
    const double perEntry = static_cast<double>(failing_new::liveBlocks() - before) / entries;
    EXPECT_NEAR(perEntry, blocksOfALiveEntry<TypeParam>(), 0.1);
    EXPECT_EQ(cache.count(), entries);
}

template <class Set>
class SharedEntryBlocks : public SettledTest<Set> {};

TYPED_TEST_SUITE(SharedEntryBlocks, ThreadSafeSets, OptionSetName);

// The entry's block is held by the entry and by the handle's control block, which a weak
// reference keeps: the last of the two to let go frees it, whichever thread that is, and
// whether the resource's last handle goes on the releasing thread or on the one that promoted
// the weak reference meanwhile.
TYPED_TEST(SharedEntryBlocks, AWeakReferenceOnAnotherThreadAndTheLastReleaseLetGoOfTheBlockOnce) {
    using Handle = HandleOf<TypeParam, Probe>;
    using Weak = typename TypeParam::Handles::template Weak<Probe>;
    // What a process's first cache makes and keeps for good (the registry of tables), made
    // before the count.
    {
        typename TypeParam::template Cache<int, Probe> first(
            [](int /*key*/) { return madeShared<Handle>(); });
    }
    const long before = failing_new::liveBlocks();
    {
        typename TypeParam::template Cache<int, Probe> cache(
            [](int /*key*/) { return madeShared<Handle>(); });
        for (int key = 0; key < 200; ++key) {
            Handle handle = cache.get(key);
            Weak weak = handle;
            Latch both(2);
            std::thread other([&] {
                both.countDown();
                both.waitFor();
                if (Handle again = weak.lock()) again.reset();
                weak.reset();
            });
            both.countDown();
            both.waitFor();
            handle.reset();
            other.join();
            EXPECT_EQ(cache.count(), 0);
        }
        TypeParam::settle();
    }
    TypeParam::settle();
    EXPECT_EQ(failing_new::liveBlocks(), before);
}

}  // namespace
