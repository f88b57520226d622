// What the cache accepts as its factory and gives out as its handles, per family: the
// standard family's handles and the factories that only it takes (move-only ones, results
// that convert to its handle), references and binds for either family, and the empty
// callables that make a cache of empty handles. Then UniqueFunction, the standard family's
// factory holder, where the cache does not show what it does.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/core/ref.hpp>
#include <boost/function.hpp>
#include <boost/functional/hash.hpp>

#include <gtest/gtest.h>

#include <registry/detail/UniqueFunction.hpp>

#include "resources/ImageKey.hpp"
#include "support/CacheOptions.hpp"
#include "support/CountingFactory.hpp"

namespace {

using StdOptionSets =
    ::testing::Types<Defaults<registry::StdHandles>, Hashed<registry::StdHandles>,
                     Reclaiming<registry::StdHandles>, HashedReclaiming<registry::StdHandles>,
                     ThreadSafe<registry::StdHandles>, Striped<registry::StdHandles>>;

template <class Options>
class StdHandleCache : public SettledTest<Options> {};
TYPED_TEST_SUITE(StdHandleCache, StdOptionSets, OptionSetName);

// The factory owns a unique_ptr, so it cannot be copied, and a counter of its own that
// must persist from one call to the next: the cache keeps and calls the very callable it
// was given.
TYPED_TEST(StdHandleCache, MoveOnlyFactoryIsKeptAndCalled) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    static_assert(std::is_same<typename Cache::Handle, std::shared_ptr<Probe>>::value,
                  "a StdHandles cache hands out std::shared_ptr");
    int alive = 0;
    auto owned = std::make_unique<int>(100);
    auto factory = [base = std::move(owned), calls = 0, &alive](const ImageKey&) mutable {
        return std::make_shared<Probe>(*base + ++calls, alive);
    };
    static_assert(!std::is_copy_constructible<decltype(factory)>::value, "the factory must be move-only");
    Cache cache(std::move(factory));

    std::shared_ptr<Probe> first = cache.get(ImageKey("car", 1));
    const std::shared_ptr<Probe> second = cache.get(ImageKey("car", 2));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->serial, 101);
    EXPECT_EQ(second->serial, 102) << "the factory's own state did not persist between calls";
    EXPECT_EQ(cache.get(ImageKey("car", 1)), first);
    EXPECT_EQ(cache.count(), 2);

    const std::weak_ptr<Probe> watched = first;
    first.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(cache.get(ImageKey("car", 1))->serial, 103);
}

// The cache owns the resource from the factory's unique_ptr on: it must be destroyed once,
// when its last handle goes, and the key made anew afterwards.
TYPED_TEST(StdHandleCache, FactoryMayReturnAUniquePtr) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    int alive = 0;
    int calls = 0;
    Cache cache([&](const ImageKey& key) {
        ++calls;
        return std::make_unique<Probe>(key.get<1>(), alive);
    });

    std::shared_ptr<Probe> held = cache.get(ImageKey("car", 7));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->serial, 7);
    EXPECT_EQ(cache.get(ImageKey("car", 7)), held);
    held.reset();
    EXPECT_EQ(alive, 0) << "the resource outlived its last handle, or died twice";
    EXPECT_EQ(cache.count(), 0);

    held = cache.get(ImageKey("car", 7));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(alive, 1);
}

// Base has no virtual destructor: only the factory's own shared_ptr knows that a Derived
// must be destroyed, so whatever the cache wraps around it must leave that to it.
struct Base {
    int serial = 0;
};
struct Derived : Base {
    Derived(int serial, int& alive) : Base{serial}, probe(serial, alive) {}
    Probe probe;
};

TYPED_TEST(StdHandleCache, FactoryMayReturnADerivedType) {
    using Cache = typename TypeParam::template Cache<ImageKey, Base>;
    int alive = 0;
    const Derived* made = nullptr;
    Cache cache([&](const ImageKey& key) {
        auto derived = std::make_shared<Derived>(key.get<1>(), alive);
        made = derived.get();
        return derived;
    });

    std::shared_ptr<Base> held = cache.get(ImageKey("car", 3));
    ASSERT_TRUE(held);
    EXPECT_EQ(held.get(), static_cast<const Base*>(made));
    EXPECT_EQ(held->serial, 3);
    EXPECT_EQ(alive, 1);
    held.reset();
    EXPECT_EQ(alive, 0) << "the Derived part was not destroyed";
    EXPECT_EQ(cache.count(), 0);
}

// References and binds, with either family: each must call the factory the test holds,
// not a copy of it.
using OneCachePerFamily = ::testing::Types<Defaults<registry::BoostHandles>, Defaults<registry::StdHandles>>;

template <class Options>
class FactoryOfEitherFamily : public ::testing::Test {};
TYPED_TEST_SUITE(FactoryOfEitherFamily, OneCachePerFamily, OptionSetName);

TYPED_TEST(FactoryOfEitherFamily, ReferencesAndBindsCallTheOriginal) {
    using Cache = typename TypeParam::template Cache<ImageKey, Probe>;
    using Factory = CountingFactory<ImageKey, HandleOf<TypeParam, Probe>>;
    struct Case {
        const char* what;
        std::function<std::unique_ptr<Cache>(Factory&)> make;
    };
    const std::vector<Case> cases = {
        {"boost::ref", [](Factory& factory) { return std::make_unique<Cache>(boost::ref(factory)); }},
        {"std::ref", [](Factory& factory) { return std::make_unique<Cache>(std::ref(factory)); }},
        {"boost::bind to the factory's call operator",
         [](Factory& factory) {
             return std::make_unique<Cache>(
                 boost::bind(&Factory::operator(), &factory, boost::placeholders::_1));
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        Factory factory;
        const std::unique_ptr<Cache> cache = row.make(factory);
        const HandleOf<TypeParam, Probe> first = cache->get(ImageKey("car", 1));
        ASSERT_TRUE(first);
        EXPECT_EQ(cache->get(ImageKey("car", 1)), first);
        EXPECT_TRUE(cache->get(ImageKey("car", 2)));
        EXPECT_EQ(factory.calls, 2) << "the cache called a copy of the factory";
        EXPECT_EQ(factory.alive, 1);
    }
}

// A key that counts its copies: a cache that records an entry copies the key into it.
std::atomic<int> keyCopies{0};

struct CopyCountedKey {
    explicit CopyCountedKey(int id) : id(id) {}
    CopyCountedKey(const CopyCountedKey& other) : id(other.id) { ++keyCopies; }
    CopyCountedKey(CopyCountedKey&& other) noexcept : id(other.id) { ++keyCopies; }
    CopyCountedKey& operator=(const CopyCountedKey&) = delete;
    CopyCountedKey& operator=(CopyCountedKey&&) = delete;
    ~CopyCountedKey() = default;
    int id;
};

bool operator<(const CopyCountedKey& left, const CopyCountedKey& right) {
    return left.id < right.id;
}
bool operator==(const CopyCountedKey& left, const CopyCountedKey& right) {
    return left.id == right.id;
}
std::size_t hash_value(const CopyCountedKey& key) {
    return boost::hash<int>()(key.id);
}

template <class Options>
class EmptyFactory : public SettledTest<Options> {};
TYPED_TEST_SUITE(EmptyFactory, EveryOptionSet, OptionSetName);

// Each callable that can tell it is empty makes a cache of empty handles: get neither
// throws nor records the key, however often it is asked.
TYPED_TEST(EmptyFactory, EmptyCallablesMakeACacheThatRecordsNothing) {
    using Cache = typename TypeParam::template Cache<CopyCountedKey, Probe>;
    using Handle = HandleOf<TypeParam, Probe>;
    using Pointer = Handle (*)(const CopyCountedKey&);
    struct Case {
        const char* what;
        std::function<std::unique_ptr<Cache>()> make;
    };
    const std::vector<Case> cases = {
        {"Factory()", [] { return std::make_unique<Cache>(typename Cache::Factory()); }},
        {"a null function pointer", [] { return std::make_unique<Cache>(Pointer(nullptr)); }},
        {"an empty std::function",
         [] { return std::make_unique<Cache>(std::function<Handle(const CopyCountedKey&)>()); }},
        {"an empty boost::function",
         [] { return std::make_unique<Cache>(boost::function<Handle(const CopyCountedKey&)>()); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const std::unique_ptr<Cache> cache = row.make();
        const CopyCountedKey key(1);
        keyCopies = 0;
        for (int round = 0; round < 2; ++round) {
            Handle got;
            ASSERT_NO_THROW(got = cache->get(key));
            EXPECT_FALSE(got);
        }
        EXPECT_EQ(cache->count(), 0);
        EXPECT_EQ(keyCopies.load(), 0) << "the cache recorded the key";
    }
}

// UniqueFunction itself: what a cache never shows, since it neither moves nor empties
// its factory.
using Function = registry::detail::UniqueFunction<int(int)>;

// Counts the destructions of a callable's state; a moved-from callable has none to destroy.
struct Destructions {
    int count = 0;
};
struct Tracked {
    explicit Tracked(Destructions& destructions) : destructions(destructions) {}
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    Tracked(Tracked&&) = delete;
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() { ++destructions.count; }
    Destructions& destructions;
};

TEST(UniqueFunction, MovedFromIsEmptyAndTheStateMovesWithTheTarget) {
    Function original([calls = 0](int step) mutable { return calls += step; });
    EXPECT_EQ(original(1), 1);
    EXPECT_EQ(original(1), 2);

    Function constructed(std::move(original));
    EXPECT_FALSE(original);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    ASSERT_TRUE(constructed);
    EXPECT_EQ(constructed(10), 12);

    Function assigned([](int step) { return -step; });
    assigned = std::move(constructed);
    EXPECT_FALSE(constructed);  // NOLINT(bugprone-use-after-move): as above
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned(100), 112);
}

TEST(UniqueFunction, CallingAnEmptyOneThrows) {
    using Pointer = int (*)(int);
    Function movedFrom([](int step) { return step; });
    Function taker(std::move(movedFrom));
    struct Case {
        const char* what;
        const Function& function;
    };
    const Function defaulted;
    const Function fromNullPointer{Pointer(nullptr)};
    const Function fromEmptyStdFunction{std::function<int(int)>()};
    const Function fromEmptyBoostFunction{boost::function<int(int)>()};
    const Case cases[] = {
        {"default", defaulted},
        {"a null function pointer", fromNullPointer},
        {"an empty std::function", fromEmptyStdFunction},
        {"an empty boost::function", fromEmptyBoostFunction},
        {"moved from", movedFrom},  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(row.function);
        EXPECT_THROW(row.function(1), std::bad_function_call);
    }
}

// The factory's state lives as long as the cache that holds it, through the moves from the
// caller's lambda into the cache, and is destroyed once, with the cache.
TEST(UniqueFunction, TargetIsDestroyedOnceWithTheCache) {
    using Cache = Defaults<registry::StdHandles>::Cache<ImageKey, Probe>;
    Destructions destructions;
    int alive = 0;
    std::shared_ptr<Probe> survivor;
    {
        Cache cache([state = std::make_unique<Tracked>(destructions), &alive](const ImageKey& key) {
            EXPECT_EQ(state->destructions.count, 0);
            return std::make_shared<Probe>(key.get<1>(), alive);
        });
        EXPECT_EQ(destructions.count, 0) << "the factory's state died while the cache was made";
        survivor = cache.get(ImageKey("car", 1));
        cache.get(ImageKey("car", 2));
        EXPECT_EQ(destructions.count, 0);
    }
    EXPECT_EQ(destructions.count, 1);
    survivor.reset();
    EXPECT_EQ(destructions.count, 1) << "a resource's release touched the factory";
    EXPECT_EQ(alive, 0);
}

}  // namespace
