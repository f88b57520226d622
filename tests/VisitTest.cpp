// Visits: the live resource of a key, used in place without a handle. Every option set
// visits alike; on the thread-safe ones a visit holds its resource alive against a last
// release on another thread, which waits for it, and a get of the key meanwhile is defined.
// Threads are paced with latches; the stress at the end races visits with last releases,
// retention evictions and the table's growth, under the sanitizers, and checks that no
// visitor ever sees a dead resource and no key ever has two live ones.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/functional/hash.hpp>

#include <registry/CountStatistics.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"
#include "support/Census.hpp"
#include "support/Latch.hpp"
#include "support/Spin.hpp"

namespace {

constexpr int keyCount = 128;

struct VisitKey {
    int id;
};
// Lines that the stress of a visit against a last release keeps writing on a thread of its
// own. On the visiting thread a comparison writes them too, just before the visit names its
// entry: those writes wait to own their lines, and the naming waits behind them to be seen by
// other cores, as it might behind any slow write, while the visit's later loads go ahead.
struct alignas(64) ContestedLine {
    std::atomic<int> value{0};
};
constexpr int contestedLines = 8;
ContestedLine contested[contestedLines];
thread_local bool writesContestedLines = false;

bool operator==(const VisitKey& left, const VisitKey& right) {
    if (writesContestedLines) {
        for (int line = 0; line < contestedLines; ++line)
            contested[line].value.store(line, std::memory_order_relaxed);
    }
    return left.id == right.id;
}
bool operator<(const VisitKey& left, const VisitKey& right) {
    return left.id < right.id;
}
std::size_t hash_value(const VisitKey& key) {
    return boost::hash<int>()(key.id);
}

using KeyCensus = Census<keyCount>;

// Says whether it is whole: a visitor that reads `whole` false, or a freed one (under
// AddressSanitizer), has been handed a resource that died under it.
struct Sprite {
    Sprite(KeyCensus& counted, int id, std::function<void()> dying)
        : census(counted), key(id), beforeDeath(std::move(dying)) {
        census.enter(key);
    }
    ~Sprite() {
        if (beforeDeath) beforeDeath();
        whole = false;
        census.leave(key);
    }
    Sprite(const Sprite&) = delete;
    Sprite& operator=(const Sprite&) = delete;

    KeyCensus& census;
    const int key;
    std::function<void()> beforeDeath;
    std::atomic<bool> whole{true};
};

template <class Set>
struct Plain : Visiting<Set> {
    // cppcheck-suppress unusedStructMember ; read by the typed tests
    static constexpr bool retains = false;
};
template <class Set>
struct Keeping : Visiting<Extended<Set, registry::RetainReleased<>, registry::CountStatistics>> {
    // cppcheck-suppress unusedStructMember ; read by the typed tests
    static constexpr bool retains = true;
};

struct VisitSetName {
    template <class Set>
    static std::string GetName(int index) {
        return OptionSetName::GetName<Set>(index) + (Set::retains ? "Keeping" : "");
    }
};

template <class Set>
class VisitTest : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<VisitKey, Sprite>;
    using Handle = HandleOf<Set, Sprite>;

    std::unique_ptr<Cache> makeCache(std::size_t retained = 4) {
        auto factory = [this](const VisitKey& key) {
            ++calls[key.id];
            return Handle(new Sprite(census, key.id, dying[key.id]));
        };
        if constexpr (Set::retains) {
            return std::make_unique<Cache>(factory, registry::RetentionLimits(retained));
        } else {
            static_cast<void>(retained);
            return std::make_unique<Cache>(factory);
        }
    }

    KeyCensus census;
    std::atomic<int> calls[keyCount] = {};
    std::function<void()> dying[keyCount];
};

// Every set, and the thread-safe ones again with retention and statistics.
#ifndef REGISTRY_TESTS_WITHOUT_RCU
using VisitSets =
    ::testing::Types<Plain<Defaults<registry::BoostHandles>>, Plain<Hashed<registry::StdHandles>>,
                     Plain<HashedReclaiming<registry::BoostHandles>>,
                     Plain<ThreadSafe<registry::BoostHandles>>, Plain<ThreadSafe<registry::StdHandles>>,
                     Plain<Striped<registry::BoostHandles>>, Plain<Striped<registry::StdHandles>>,
                     Keeping<ThreadSafe<registry::StdHandles>>, Keeping<Striped<registry::BoostHandles>>>;
#else
using VisitSets =
    ::testing::Types<Plain<Defaults<registry::BoostHandles>>, Plain<Hashed<registry::StdHandles>>,
                     Plain<HashedReclaiming<registry::BoostHandles>>, Plain<Striped<registry::BoostHandles>>,
                     Plain<Striped<registry::StdHandles>>, Keeping<Striped<registry::BoostHandles>>>;
#endif
TYPED_TEST_SUITE(VisitTest, VisitSets, VisitSetName);

TYPED_TEST(VisitTest, VisitsTheLiveResourceAloneAndNeverTheFactory) {
    auto cache = this->makeCache();
    int visits = 0;
    const Sprite* seen = nullptr;
    auto look = [&](Sprite& sprite) {
        ++visits;
        seen = &sprite;
    };
    EXPECT_FALSE(cache->visit(VisitKey{1}, look)) << "nothing is live yet";
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(this->calls[1], 0) << "a visit must not make what is missing";

    auto held = cache->get({1});
    EXPECT_TRUE(cache->visit(VisitKey{1}, look));
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(seen, held.get());
    EXPECT_EQ(held.use_count(), 1) << "a visit must leave no handle behind";

    held.reset();
    EXPECT_FALSE(cache->visit(VisitKey{1}, look)) << "a released resource, dead or retained, is not visited";
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(this->calls[1], 1);
    if constexpr (TypeParam::retains) {
        const auto counted = cache->statistics();
        EXPECT_EQ(counted.hits, 1U);
        EXPECT_EQ(counted.misses, 3U) << "the first visit, the get, and the visit after the release";
    }
}

TYPED_TEST(VisitTest, AVisitorThatThrowsLeavesTheCacheAsIfItHadReturned) {
    auto cache = this->makeCache();
    auto held = cache->get({2});
    EXPECT_THROW(cache->visit(VisitKey{2}, [](Sprite&) { throw std::runtime_error("visitor"); }),
                 std::runtime_error);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(cache->get({2}), held);
    held.reset();
    if constexpr (!TypeParam::retains) {
        EXPECT_EQ(this->census.alive[2], 0) << "the thrown-out visit kept the resource alive";
    }
    EXPECT_TRUE(cache->visit(VisitKey{3}, [](Sprite&) {}) == false);
}

// A visitor may get other keys, made or missing, and its own, which is a hit.
TYPED_TEST(VisitTest, AVisitorMayUseTheCache) {
    auto cache = this->makeCache();
    const auto held = cache->get({4});
    const auto other = cache->get({5});
    typename TestFixture::Handle own;
    typename TestFixture::Handle made;
    bool nested = false;
    EXPECT_TRUE(cache->visit(VisitKey{4}, [&](Sprite& sprite) {
        own = cache->get({4});
        made = cache->get({6});
        nested = cache->visit(VisitKey{5}, [&](Sprite& inner) { EXPECT_EQ(&inner, other.get()); });
        EXPECT_EQ(&sprite, held.get());
    }));
    EXPECT_EQ(own, held);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->key, 6);
    EXPECT_TRUE(nested);
    EXPECT_EQ(this->calls[4], 1);
}

// Deeper than a thread's record of visits has room for: the deeper visits still see their
// resources, and the shallower ones are still protected as they return.
TYPED_TEST(VisitTest, VisitsNestedDeeplySeeTheirResources) {
    auto cache = this->makeCache();
    constexpr int depth = 12;
    std::vector<typename TestFixture::Handle> held;
    held.reserve(depth);
    for (int key = 0; key < depth; ++key) held.push_back(cache->get({key}));
    int deepest = -1;
    std::function<void(int)> visitFrom = [&](int key) {
        EXPECT_TRUE(cache->visit(VisitKey{key}, [&](Sprite& sprite) {
            EXPECT_EQ(&sprite, held[static_cast<std::size_t>(key)].get());
            if (key + 1 < depth)
                visitFrom(key + 1);
            else
                deepest = key;
        }));
    };
    visitFrom(0);
    EXPECT_EQ(deepest, depth - 1);
    for (const auto& handle : held) EXPECT_EQ(handle.use_count(), 1) << handle->key;
}

// Letting go of the last handle inside the visit ends the resource there, as anywhere: the
// visit does not wait for itself.
TYPED_TEST(VisitTest, AVisitorThatLetsTheLastHandleGoEndsTheResource) {
    auto cache = this->makeCache();
    auto held = cache->get({7});
    bool aliveAfter = true;
    EXPECT_TRUE(cache->visit(VisitKey{7}, [&](Sprite&) {
        held.reset();
        aliveAfter = this->census.alive[7] == 1;
    }));
    if constexpr (!TypeParam::threadSafe) {
        EXPECT_TRUE(aliveAfter) << "a single-threaded index holds a handle for the visit";
    } else if constexpr (!TypeParam::retains) {
        EXPECT_FALSE(aliveAfter) << "the resource outlived its last handle";
    }
    EXPECT_FALSE(cache->visit(VisitKey{7}, [](Sprite&) {}));
    EXPECT_TRUE(cache->get({7}));
}

template <class Set>
class ThreadedVisitTest : public VisitTest<Set> {};
#ifndef REGISTRY_TESTS_WITHOUT_RCU
using ThreadedVisitSets =
    ::testing::Types<Plain<ThreadSafe<registry::BoostHandles>>, Plain<ThreadSafe<registry::StdHandles>>,
                     Plain<Striped<registry::BoostHandles>>, Plain<Striped<registry::StdHandles>>,
                     Keeping<ThreadSafe<registry::StdHandles>>, Keeping<Striped<registry::BoostHandles>>>;
#else
using ThreadedVisitSets =
    ::testing::Types<Plain<Striped<registry::BoostHandles>>, Plain<Striped<registry::StdHandles>>,
                     Keeping<Striped<registry::BoostHandles>>>;
#endif
TYPED_TEST_SUITE(ThreadedVisitTest, ThreadedVisitSets, VisitSetName);

// A visitor that ended its resource, then made the key's next one (whose entry may take the
// old one's address) and handed it to another thread: the visit no longer protects anything,
// so that thread's last release does not wait for it, nor is the visitor's get refused.
TYPED_TEST(ThreadedVisitTest, AVisitThatEndedItsResourceProtectsNothingAfter) {
    auto cache = this->makeCache(0);
    auto held = cache->get({10});
    bool madeAgain = false;
    bool releasedElsewhere = false;
    typename TestFixture::Handle again;
    Latch released(1);
    std::thread other;
    EXPECT_TRUE(cache->visit(VisitKey{10}, [&](Sprite&) {
        held.reset();
        again = cache->get({10});
        madeAgain = static_cast<bool>(again);
        other = std::thread([&] {
            again.reset();
            released.countDown();
        });
        releasedElsewhere = released.waitFor(std::chrono::seconds(10));
    }));
    // Joined once the visit is over: a release that waited for it goes on then.
    other.join();
    EXPECT_TRUE(madeAgain) << "the visitor's get was refused for a key it no longer visits";
    EXPECT_TRUE(releasedElsewhere) << "a release waited for a visit of a resource that had ended";
    EXPECT_EQ(this->calls[10], 2);
}

// A visit under way while another thread lets the last handle go: the release waits for the
// visitor to return, and the resource dies (or is retained) only then, on the releasing
// thread; a get of the key on the visitor's thread meanwhile gets an empty handle at once,
// and one on a third thread waits for the death.
TYPED_TEST(ThreadedVisitTest, ALastReleaseElsewhereWaitsForTheVisit) {
    auto cache = this->makeCache();
    std::atomic<bool> visiting{false};
    std::atomic<bool> diedDuringVisit{false};
    std::thread::id diedOn;
    Latch died(1);
    this->dying[8] = [&] {
        diedDuringVisit = visiting.load();
        diedOn = std::this_thread::get_id();
        died.countDown();
    };
    auto held = cache->get({8});
    // The resource made after it dies unwatched.
    this->dying[8] = nullptr;
    Latch inside(1);
    Latch letGo(1);
    typename TestFixture::Handle gotInside;
    bool gotInsideAtOnce = false;
    std::thread visitor([&] {
        EXPECT_TRUE(cache->visit(VisitKey{8}, [&](Sprite& sprite) {
            visiting = true;
            inside.countDown();
            EXPECT_TRUE(letGo.waitFor());
            EXPECT_TRUE(sprite.whole);
            gotInside = cache->get({8});
            gotInsideAtOnce = true;
            visiting = false;
        }));
    });
    ASSERT_TRUE(inside.waitFor());
    std::thread::id releasedOn;
    std::thread releaser([&] {
        releasedOn = std::this_thread::get_id();
        held.reset();
    });
    // The release has begun once the key counts nothing live.
    while (cache->count() != 0) std::this_thread::yield();
    typename TestFixture::Handle third;
    std::thread getter([&] { third = cache->get({8}); });
    EXPECT_FALSE(died.waitFor(std::chrono::milliseconds(100))) << "the resource died during its visit";
    letGo.countDown();
    visitor.join();
    releaser.join();
    getter.join();
    EXPECT_FALSE(diedDuringVisit);
    EXPECT_FALSE(gotInside) << "a get inside the visit of a dying key must give up, not wait";
    EXPECT_TRUE(gotInsideAtOnce);
    ASSERT_TRUE(third);
    if constexpr (TypeParam::retains) {
        EXPECT_EQ(this->calls[8], 1) << "the retained resource is taken back";
        EXPECT_FALSE(died.isOpen());
    } else {
        EXPECT_TRUE(died.isOpen());
        EXPECT_EQ(diedOn, releasedOn) << "the resource dies on the releasing thread";
        EXPECT_EQ(this->calls[8], 2);
    }
    EXPECT_LE(this->census.mostAtOnce, 1);
}

// Many threads visit two hot keys, one always held, while other threads take and drop
// handles to the other and to keys that grow the table, and the retention set evicts: a
// visitor never sees a dead resource, and a key never has two live ones.
TYPED_TEST(ThreadedVisitTest, VisitsRacingReleasesEvictionsAndGrowth) {
    auto cache = this->makeCache(2);
    const auto alwaysHeld = cache->get({0});
    constexpr int visitors = 3;
    constexpr int rounds = 10000;
    std::atomic<bool> sawDead{false};
    std::atomic<int> visited{0};
    // The visitors not yet done, which the other threads go on for.
    std::atomic<int> running{visitors};
    Latch start(1);
    std::vector<std::thread> threads;
    threads.reserve(visitors + 2);
    for (int each = 0; each < visitors; ++each) {
        threads.emplace_back([&, each] {
            EXPECT_TRUE(start.waitFor());
            for (int round = 0; round < rounds; ++round) {
                const bool found = cache->visit(VisitKey{round % 2}, [&](Sprite& sprite) {
                    if (!sprite.whole) sawDead = true;
                    // A visitor that asks for other keys meanwhile.
                    if (round % 64 == each) static_cast<void>(cache->get({2 + each}));
                });
                if (found) ++visited;
            }
            --running;
        });
    }
    threads.emplace_back([&] {
        EXPECT_TRUE(start.waitFor());
        for (int round = 0; running > 0; ++round) {
            auto hot = cache->get({1});
            std::this_thread::yield();
            hot.reset();
            if constexpr (TypeParam::retains) {
                if (round % 16 == 0)
                    cache->setRetentionLimits(registry::RetentionLimits(round % 32 == 0 ? 0 : 2));
            }
        }
    });
    threads.emplace_back([&] {
        EXPECT_TRUE(start.waitFor());
        // Keys enough to grow the lock-free table's buckets more than once, held together,
        // then dropped together.
        std::vector<typename TestFixture::Handle> held;
        held.reserve(keyCount);
        for (int round = 0; running > 0; ++round) {
            held.push_back(cache->get({8 + round % (keyCount - 8)}));
            if (round % (keyCount - 8) == keyCount - 9) held.clear();
        }
    });
    start.countDown();
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(sawDead);
    EXPECT_LE(this->census.mostAtOnce, 1);
    EXPECT_GE(visited, visitors * rounds / 2) << "the key always held must be visited every time";
}

// A visit that starts just as the last handle goes on another thread: the visit finds the
// key dying and calls nothing, or the release waits for it, and the resource never dies under
// the visitor. The visit names its entry, then loads its state; the release marks the state
// dying, then loads the visits' names. Unless both stores are ordered before the loads that
// follow them, x86 may let each load pass its thread's store, and the release miss a visit
// that saw the entry live (which ThreadSanitizer, modelling no store buffer, cannot see). So
// the two are let go together round after round, each one's start moved against the other's,
// the visitor's naming held in its store buffer behind writes to contested lines. (Unoptimised,
// g++ makes every atomic store a full barrier whatever order it is given, since the order
// reaches it as a variable: a weaker store shows in clang++'s builds.)
TYPED_TEST(ThreadedVisitTest, AVisitStartingAsTheLastHandleGoesNeverSeesItDie) {
    Rounds rounds(20000, std::chrono::seconds(3));
    // How far, in steps of 32 spins, either thread's start moves against the other's.
    constexpr int offsets = 128;
    auto cache = this->makeCache(0);
    std::atomic<bool> died{false};
    this->dying[11] = [&] { died = true; };
    std::atomic<int> visitedRound{0};
    std::atomic<bool> over{false};
    int diedUnderVisitor = 0;
    int visits = 0;
    auto aheadIn = [](int each) { return 32 * (each % (2 * offsets + 1) - offsets); };
    std::thread contender([&] {
        // Lets the others have the core now and then, in case it is theirs too.
        for (unsigned pass = 1; !over; ++pass) {
            for (int line = 0; line < contestedLines; ++line)
                contested[line].value.store(-line, std::memory_order_relaxed);
            if (pass % 256 == 0) std::this_thread::yield();
        }
    });
    std::thread visitor([&] {
        writesContestedLines = true;
        for (int each = 1; rounds.await(each); ++each) {
            spinFor(-aheadIn(each));
            const bool found = cache->visit(VisitKey{11}, [&](Sprite&) {
                // Long enough for a release that did not wait to have destroyed the resource.
                for (int spin = 0; spin < 2000 && !died; ++spin) {}
                if (died) ++diedUnderVisitor;
            });
            if (found) ++visits;
            visitedRound.store(each, std::memory_order_release);
        }
    });
    for (;;) {
        died = false;
        auto held = cache->get({11});
        const int each = rounds.next();
        if (each == 0) break;
        spinFor(aheadIn(each));
        held.reset();
        spinUntil([&] { return visitedRound.load(std::memory_order_acquire) == each; });
    }
    visitor.join();
    over = true;
    contender.join();
    // How many visits met the release is the machine's to say: none where the threads share
    // one core, which runs each round's release before or after its visit.
    EXPECT_EQ(diedUnderVisitor, 0) << "visits, of " << visits << ", under which the resource died";
    EXPECT_EQ(this->census.alive[11], 0);
}

// The cache may end while a visited resource lives on elsewhere: its release, later, touches
// nothing of the cache, and a thread's record of visits serves the threads after it.
TYPED_TEST(ThreadedVisitTest, TheCacheEndsBeforeAVisitedResource) {
    typename TestFixture::Handle outliving;
    {
        auto cache = this->makeCache();
        outliving = cache->get({9});
        for (int thread = 0; thread < 4; ++thread) {
            std::thread([&] {
                EXPECT_TRUE(cache->visit(VisitKey{9}, [](Sprite& sprite) { EXPECT_TRUE(sprite.whole); }));
            }).join();
        }
    }
    EXPECT_EQ(this->census.alive[9], 1);
    std::thread([&] { outliving.reset(); }).join();
    EXPECT_EQ(this->census.alive[9], 0);
}

}  // namespace
