// What a live resource costs on the heap beside itself, in blocks: a resource made by
// make_shared is one block, and its entry, whatever the cache keeps of it (the index's node,
// the control block that sees its last release, the table's link), should be one more. Counts
// are exact, so unlike timings they belong in a test.
#include <cstddef>
#include <memory>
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

// The two forms of factory, each called with a key: one returns a handle of a resource that
// make_shared made, the other the resource by value.
template <class Handle>
auto makesShared() {
    return [](int /*key*/) { return madeShared<Handle>(); };
}
auto makesByValue() {
    return [](int /*key*/) { return Probe(); };
}

// Calls check(factory) with each form of factory, under its name.
template <class Set, class Check>
void withEachFactoryForm(Check check) {
    {
        SCOPED_TRACE("make_shared");
        check(makesShared<HandleOf<Set, Probe>>());
    }
    {
        SCOPED_TRACE("by value");
        check(makesByValue());
    }
}

template <class Set>
class EntryBlocks : public SettledTest<Set> {
protected:
    // The blocks that each of 1000 live entries takes with its resource.
    template <class Factory>
    static double blocksOfALiveEntry(Factory factory) {
        using Handle = HandleOf<Set, Probe>;
        typename Set::template Cache<int, Probe> cache(factory);
        // Enough entries that what a table allocates as it grows is a small part of the count.
        constexpr int entries = 1000;
        std::vector<Handle> held;
        held.reserve(entries);
        const long before = failing_new::liveBlocks();
        for (int key = 0; key < entries; ++key) held.push_back(cache.get(key));
        EXPECT_EQ(cache.count(), entries);
        return static_cast<double>(failing_new::liveBlocks() - before) / entries;
    }
};

TYPED_TEST_SUITE(EntryBlocks, EveryOptionSet, OptionSetName);

TYPED_TEST(EntryBlocks, ALiveEntryWithAMakeSharedFactoryCostsItsResourceAndOneBlockMore) {
    EXPECT_NEAR(this->blocksOfALiveEntry(makesShared<HandleOf<TypeParam, Probe>>()), 2, 0.1);
}

// Where entries are reclaimed, the resource that a factory returns by value lives in its
// entry's block: a miss makes that block alone. Where expired entries stay, it goes on the
// heap with a control block of its own beside the map's node, so that an expired entry keeps
// none of its bytes.
TYPED_TEST(EntryBlocks, ALiveEntryWithAFactoryByValueIsOneBlockWhereEntriesAreReclaimed) {
    EXPECT_NEAR(this->blocksOfALiveEntry(makesByValue()), TypeParam::reclaims ? 1 : 3, 0.1);
}

TYPED_TEST(EntryBlocks, AnExpiredEntryKeepsNoneOfAResourceMadeByValue) {
    typename TypeParam::template Cache<int, Probe> cache(makesByValue());
    const long before = failing_new::liveBlocks();
    cache.get(1).reset();
    TypeParam::settle();
    // The expiring stores keep the entry and the dead resource's control block; the
    // reclaiming ones nothing.
    EXPECT_EQ(failing_new::liveBlocks() - before, TypeParam::reclaims ? 0 : 2);
}

template <class Set>
class ReclaimedEntryBlocks : public SettledTest<Set> {};

TYPED_TEST_SUITE(ReclaimedEntryBlocks, ReclaimingOptionSets, OptionSetName);

// The holders of an entry's block let go in either order: the entry first, its resource
// released while a weak reference lives on; or the control blocks first, the entry ended by its
// cache while its resource is held. Either way the heap comes back exactly as it was, with
// either form of factory.
template <class Set, class Factory>
void letGoOfEntriesAndWeakReferencesInEitherOrder(Factory factory) {
    using Handle = HandleOf<Set, Probe>;
    using Weak = typename Set::Handles::template Weak<Probe>;
    using Cache = typename Set::template Cache<int, Probe>;
    auto makeCache = [&] { return std::make_unique<Cache>(factory); };
    // What a process's first cache makes and keeps for good (the registry of tables), made
    // before the count.
    makeCache().reset();
    std::vector<Weak> outliving;
    std::vector<Handle> held;
    outliving.reserve(100);
    held.reserve(50);
    const long before = failing_new::liveBlocks();
    {
        const std::unique_ptr<Cache> cache = makeCache();
        for (int key = 0; key < 100; ++key) {
            Handle handle = cache->get(key);
            outliving.push_back(handle);
            if (key % 2 == 0) held.push_back(std::move(handle));
        }
        EXPECT_EQ(cache->count(), 50);
        EXPECT_EQ(cache->get(1), cache->get(1)) << "a key whose entry ended is made again";
        Set::settle();
    }
    for (const Weak& weak : outliving) EXPECT_EQ(weak.expired(), weak.lock() == nullptr);
    held.clear();
    for (const Weak& weak : outliving) EXPECT_TRUE(weak.expired());
    outliving.clear();
    Set::settle();
    EXPECT_EQ(failing_new::liveBlocks(), before);
}

TYPED_TEST(ReclaimedEntryBlocks, TheLastOfTheEntryAndItsWeakReferencesFreesTheBlock) {
    withEachFactoryForm<TypeParam>(
        [](auto factory) { letGoOfEntriesAndWeakReferencesInEitherOrder<TypeParam>(factory); });
}

template <class Set>
class SharedEntryBlocks : public SettledTest<Set> {};

TYPED_TEST_SUITE(SharedEntryBlocks, ThreadSafeSets, OptionSetName);

// The entry's block is held by the entry and by the handle's control block, which a weak
// reference keeps (and, for a resource made by value, by the resource's own): the last to let
// go frees it, whichever thread that is, and whether the resource's last handle goes on the
// releasing thread or on the one that promoted the weak reference meanwhile.
template <class Set, class Factory>
void raceAWeakReferenceAgainstTheLastRelease(Factory factory) {
    using Handle = HandleOf<Set, Probe>;
    using Weak = typename Set::Handles::template Weak<Probe>;
    // What a process's first cache makes and keeps for good (the registry of tables), made
    // before the count.
    { typename Set::template Cache<int, Probe> first(factory); }
    const long before = failing_new::liveBlocks();
    {
        typename Set::template Cache<int, Probe> cache(factory);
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
        Set::settle();
    }
    Set::settle();
    EXPECT_EQ(failing_new::liveBlocks(), before);
}

TYPED_TEST(SharedEntryBlocks, AWeakReferenceOnAnotherThreadAndTheLastReleaseLetGoOfTheBlockOnce) {
    withEachFactoryForm<TypeParam>(
        [](auto factory) { raceAWeakReferenceAgainstTheLastRelease<TypeParam>(factory); });
}

}  // namespace
