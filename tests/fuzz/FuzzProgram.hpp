// What the fuzz target runs: a program of operations on one cache, decoded from the fuzzer's
// bytes, and the events that running it shows. The cache and its model both run the same
// program and write the same kind of log, so that comparing them says what differed.
#ifndef TESTS_FUZZ_FUZZPROGRAM_HPP
#define TESTS_FUZZ_FUZZPROGRAM_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <registry/CacheStatistics.hpp>
#include <registry/RetentionLimits.hpp>

namespace fuzz {

// A key space small enough that keys meet again and again, and few enough handles that
// releases are often last releases.
constexpr int keyCount = 5;
constexpr int slotCount = 4;
constexpr int ownedCount = 2;
// Past this, the rest of an input is ignored: long programs find nothing short ones do not,
// and they slow every run down.
constexpr std::size_t maxOperations = 300;

// Defined to build against the first interface of retention, which had no getIfPresent,
// setRetentionLimits, retainedWeight nor removal causes: those are left out of the program
// and of what is compared, so that older versions of the cache can be fuzzed too.
#ifdef CACHE_FUZZ_EARLY_RETENTION_API
constexpr bool earlyApi = true;
#else
constexpr bool earlyApi = false;
#endif

// What a get gave, where it was not a resource.
constexpr int noResource = -1;
constexpr int factoryThrew = -2;

// What the weigher of the option set that weighs says of a key's resource: 1 to 3, so that
// small bounds meet resources heavier than they are.
constexpr std::size_t weightOf(int key) {
    return 1 + static_cast<std::size_t>(key % 3);
}

enum class FactoryMode : std::uint8_t { normal, throws, empty };

// Something done from inside the cache: a factory, a destructor or a listener.
enum class ActionKind : std::uint8_t { get, getIfPresent, dropSlot, releaseOwned, clearRetained, setLimits };
// Where a nested get's handle goes: let go at once, a slot of the program's, or (from a
// factory) the new resource itself, which then owns it.
enum class Place : std::uint8_t { drop, slot, owned };

struct Action {
    ActionKind kind = ActionKind::get;
    int key = 0;
    Place place = Place::drop;
    int index = 0;
    registry::RetentionLimits limits;
};
using Actions = std::vector<Action>;

enum class OpKind : std::uint8_t {
    get,
    drop,
    copy,
    clearRetained,
    getIfPresent,
    factoryMode,
    armFactory,
    armDestructor,
    giveOwned,
    setLimits,
    endCache,
    armListener,
};

struct Op {
    OpKind kind = OpKind::get;
    int key = 0;
    int slot = 0;
    int other = 0;
    int index = 0;
    FactoryMode mode = FactoryMode::normal;
    registry::RetentionLimits limits;
    Actions actions;
};

struct Program {
    int optionSet = 0;
    registry::RetentionLimits limits;
    std::vector<Op> ops;
};

// What the program has asked of the factory and the listener for the calls to come: the
// factory's mode, and for each key the actions that the next factory call, and the next
// listener call, for that key will do. The cache's run and the model's keep one each.
class Arming {
public:
    // Takes an operation that only arms something: false for any other.
    bool arm(const Op& op, bool listens);
    FactoryMode factoryMode() const { return mode; }
    // What the next call for `key` does, spent by asking; nothing if nothing was armed.
    Actions forFactory(int key) { return take(factory, key); }
    Actions forListener(int key) { return take(listener, key); }

private:
    using PerKey = std::array<Actions, keyCount>;
    static Actions take(PerKey& armed, int key);

    FactoryMode mode = FactoryMode::normal;
    PerKey factory;
    PerKey listener;
};

// The first byte chooses the option set and the next the first bounds; each operation takes
// one byte and what arguments it needs from those that follow. Any bytes make a program.
// `weighs`: whether the option set has a weigher, whose bound is then small too.
Program decode(const std::uint8_t* data, std::size_t size, bool (*weighs)(int optionSet));

// What a run shows, in the order it happens. Two events are the same when all their fields
// are; what each field means depends on the kind (see describe).
enum class EventKind : std::uint8_t {
    factory,        // a: key
    made,           // a: resource, b: key
    factoryFailed,  // a: key, b: 1 if it threw, 0 if it returned no resource
    destroyBegins,  // a: resource, b: key
    destroyEnds,    // a: resource
    created,        // a: key (the listener)
    evicted,        // a: key, b: resource, c: cause (the listener)
    died,           // a: key, b: cause (the listener)
    nested,         // a: action kind, b: key, c: what it gave
    skipped,        // a: action kind, b: key; not asked of the cache, which could not take it
    count,          // a: count() from inside a nested call
    retained,       // a: retainedCount() from inside a nested call
    result,         // a: operation kind, b: key, c: what it gave
};

struct Event {
    EventKind kind = EventKind::result;
    int a = 0;
    int b = 0;
    int c = 0;
    bool operator==(const Event& other) const {
        return kind == other.kind && a == other.a && b == other.b && c == other.c;
    }
    bool operator!=(const Event& other) const { return !(*this == other); }
};
using Log = std::vector<Event>;

std::string describe(const Event& event);
std::string describe(const Op& op);

// What the cache holds and has counted, as the cache says and as the model expects, once an
// operation has returned. Absent parts are left as they are made.
struct Snapshot {
    bool cacheExists = false;
    int count = 0;
    std::size_t retainedCount = 0;
    std::size_t retainedWeight = 0;
    std::size_t countLimit = 0;
    std::size_t weightLimit = 0;
    registry::CacheStatistics statistics;
    // The resource in each slot of the program's, or noResource.
    std::vector<int> slots;
    // Every live resource, by number, each with the resources it owns.
    std::vector<std::vector<int>> alive;
};

// The first field in which two snapshots differ, as "name: expected x, actual y", or empty.
std::string difference(const Snapshot& expected, const Snapshot& actual);

}  // namespace fuzz

#endif  // TESTS_FUZZ_FUZZPROGRAM_HPP
