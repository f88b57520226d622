// A factory that returns its resource by value: the cache moves it into its entry (on the
// reclaiming indexes, into the entry's own block), and from there it is shared, dies, is
// retained and is made again as one that a handle factory makes.
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/RetainReleased.hpp"
#include "support/CacheOptions.hpp"
#include "support/Latch.hpp"

namespace {

// Counts the sprites alive, moved-from ones included, and the moves; a move can be told to
// throw.
struct Census {
    int alive = 0;
    int moves = 0;
    bool moveThrows = false;
};

struct Sprite {
    Sprite(int serialNumber, Census& counted) : serial(serialNumber), census(&counted) { ++census->alive; }
    // Throws on purpose, when told to: a move into the entry that fails.
    // NOLINTNEXTLINE(bugprone-exception-escape,performance-noexcept-move-constructor)
    Sprite(Sprite&& other) : serial(other.serial), census(other.census) {
        if (census->moveThrows) throw std::runtime_error("move failed");
        ++census->moves;
        ++census->alive;
    }
    Sprite(const Sprite&) = delete;
    Sprite& operator=(const Sprite&) = delete;
    Sprite& operator=(Sprite&&) = delete;
    ~Sprite() { --census->alive; }

    int serial;
    Census* census;
};

// Returns its sprites by value, numbered; can be told to throw.
struct SpriteFactory {
    Census* census;
    int* calls;
    bool* throws;

    Sprite operator()(int /*key*/) const {
        ++*calls;
        if (*throws) throw std::runtime_error("factory failed");
        return {*calls, *census};
    }
};

template <class Set>
class ByValueFactory : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<int, Sprite>;
    using Handle = HandleOf<Set, Sprite>;

    std::unique_ptr<Cache> makeCache() {
        return std::make_unique<Cache>(SpriteFactory{&census, &calls, &throws});
    }

    Census census;
    int calls = 0;
    bool throws = false;
};

TYPED_TEST_SUITE(ByValueFactory, EveryOptionSet, OptionSetName);

TYPED_TEST(ByValueFactory, SharesTheMovedResourceAndDestroysItAtTheLastRelease) {
    const auto cache = this->makeCache();
    typename TestFixture::Handle first = cache->get(7);
    ASSERT_TRUE(first);
    typename TestFixture::Handle again = cache->get(7);
    EXPECT_EQ(again.get(), first.get());
    EXPECT_EQ(this->calls, 1);
    EXPECT_EQ(this->census.moves, 1) << "the factory's result is moved once, into its place";
    EXPECT_EQ(this->census.alive, 1) << "the moved-from temporary is gone";
    EXPECT_EQ(cache->count(), 1);
    EXPECT_EQ(first.use_count(), 2) << "the cache must not hold a strong handle";

    first.reset();
    again.reset();
    EXPECT_EQ(this->census.alive, 0) << "releasing the last handle must destroy the resource";
    EXPECT_EQ(cache->count(), 0);

    const typename TestFixture::Handle reborn = cache->get(7);
    ASSERT_TRUE(reborn);
    EXPECT_EQ(reborn->serial, 2);
    EXPECT_EQ(cache->count(), 1);
}

TYPED_TEST(ByValueFactory, AResourceOutlivesItsCache) {
    auto cache = this->makeCache();
    typename TestFixture::Handle held = cache->get(1);
    const typename TypeParam::Handles::template Weak<Sprite> watching = held;
    cache.reset();
    TypeParam::settle();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->serial, 1);
    EXPECT_EQ(this->census.alive, 1);
    held.reset();
    EXPECT_EQ(this->census.alive, 0);
    EXPECT_TRUE(watching.expired());
}

// A failure before the resource is in its place, in the factory or in the move into the
// entry, reaches the caller and gives the key back: nothing is alive, and the next get makes it.
TYPED_TEST(ByValueFactory, AFailedFactoryOrMoveGivesTheKeyBack) {
    struct Failure {
        const char* where;
        bool factoryThrows;
        bool moveThrows;
    };
    for (const Failure failure : {Failure{"factory", true, false}, Failure{"move", false, true}}) {
        SCOPED_TRACE(failure.where);
        const auto cache = this->makeCache();
        this->throws = failure.factoryThrows;
        this->census.moveThrows = failure.moveThrows;
        EXPECT_THROW(cache->get(3), std::runtime_error);
        EXPECT_EQ(cache->count(), 0);
        EXPECT_EQ(this->census.alive, 0);

        this->throws = false;
        this->census.moveThrows = false;
        const typename TestFixture::Handle made = cache->get(3);
        ASSERT_TRUE(made);
        EXPECT_EQ(made.get(), cache->get(3).get());
        EXPECT_EQ(cache->count(), 1);
    }
}

template <class Set>
class RetainedByValue : public SettledTest<Set> {};

TYPED_TEST_SUITE(RetainedByValue, EveryOptionSet, OptionSetName);

// A retained resource stays where it was made, after its entry has gone with its release:
// the next get hands out that very object, and an eviction destroys it.
TYPED_TEST(RetainedByValue, AReleasedResourceIsKeptInItsPlaceAndGivenBack) {
    using Options = Extended<TypeParam, registry::RetainReleased<>, registry::NoStatistics>;
    using Handle = HandleOf<TypeParam, Sprite>;
    Census census;
    int calls = 0;
    bool throws = false;
    typename Options::template Cache<int, Sprite> cache(SpriteFactory{&census, &calls, &throws},
                                                        registry::RetentionLimits(4));
    Handle first = cache.get(5);
    const Sprite* const where = first.get();
    first.reset();
    EXPECT_EQ(census.alive, 1);
    EXPECT_EQ(cache.retainedCount(), 1U);

    const Handle again = cache.get(5);
    EXPECT_EQ(again.get(), where);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(census.moves, 1);

    cache.clearRetained();
    EXPECT_EQ(census.alive, 1) << "a resource in use is not evicted";
}

template <class Set>
class ThreadsOnAByValueFactory : public SettledTest<Set> {};

TYPED_TEST_SUITE(ThreadsOnAByValueFactory, ThreadSafeSets, OptionSetName);

// Misses on one key from several threads make one resource in the entry they share, and the
// last of their releases, on whichever thread, destroys it there.
TYPED_TEST(ThreadsOnAByValueFactory, ConcurrentMissesOnOneKeyMakeOneResource) {
    using Handle = HandleOf<TypeParam, Sprite>;
    Census census;
    int calls = 0;
    bool throws = false;
    typename TypeParam::template Cache<int, Sprite> cache(SpriteFactory{&census, &calls, &throws});
    constexpr int threads = 8;
    for (int round = 0; round < 50; ++round) {
        std::vector<const Sprite*> got(threads, nullptr);
        Latch start(threads);
        // Every thread holds its handle until all have got theirs.
        Latch holding(threads);
        std::vector<std::thread> running;
        running.reserve(threads);
        for (int each = 0; each < threads; ++each) {
            running.emplace_back([&, each] {
                start.countDown();
                start.waitFor();
                const Handle held = cache.get(round);
                got[each] = held.get();
                holding.countDown();
                holding.waitFor();
            });
        }
        for (std::thread& thread : running) thread.join();
        for (const Sprite* each : got) EXPECT_EQ(each, got.front());
        EXPECT_EQ(cache.count(), 0);
        EXPECT_EQ(census.alive, 0);
    }
    EXPECT_EQ(calls, 50);
}

}  // namespace
