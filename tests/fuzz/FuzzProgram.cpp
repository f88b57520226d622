/*
 * Turns a fuzzer input into a program of cache operations, and puts programs, events and snapshots
 * into words for a failure message. decode picks the option set and first limits, then reads
 * operations until the bytes run out or maxOperations is reached. Arming holds what the arming
 * operations set until take hands it out. Kinds are numbers cast to enums and back, so the name
 * tables and divisors here must change together with the enums.
 */
#include "FuzzProgram.hpp"

#include <sstream>
#include <utility>

namespace fuzz {

namespace {

// Reads the fuzzer's bytes in order; past the end, zeros, so that a cut input still decodes.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool done() const { return at >= size; }
    // The result is 0 to 255 as an int, so the % and / that callers apply never give a negative
    // index.
    int next() { return at < size ? data[at++] : 0; }

private:
    // Borrowed, so the caller's buffer must outlive this reader.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// Takes both limits from one byte: a count from leastCount to 3 and, if weighed, a weight from 1
// to 6. With leastCount 0, byte 14 gives count 14 % 4 = 2 and weight 1 + 14 / 4 % 6 = 4.
// leastCount must stay below 4, or the divisor reaches zero.
registry::RetentionLimits limitsFrom(int byte, int leastCount, bool weighs) {
    const std::size_t count =
        static_cast<std::size_t>(leastCount) + static_cast<std::size_t>(byte % (4 - leastCount));
    if (!weighs) return registry::RetentionLimits(count);
    return registry::RetentionLimits(count, 1 + static_cast<std::size_t>(byte / 4 % 6));
}

// Reads one byte for the number of actions, 1 or 2, then two bytes for each, whatever its kind.
Actions decodeActions(Bytes& in, bool weighs) {
    Actions actions(1 + static_cast<std::size_t>(in.next() % 2));
    for (Action& action : actions) {
        const int what = in.next();
        const int how = in.next();
        action.kind = static_cast<ActionKind>(what % 6);
        // The quotient picks the key, so that kind and key vary apart: 13 gives kind 1 and key 2 %
        // keyCount.
        action.key = what / 6 % keyCount;
        action.place = static_cast<Place>(how % 3);
        action.index = how / 3 % slotCount;
        action.limits = limitsFrom(how, 0, weighs);
    }
    return actions;
}

// An operation takes two bytes, its kind and one argument; an arming operation takes 5 or 7, with
// its actions. One cut short is completed with zeros.
Op decodeOp(Bytes& in, bool weighs) {
    // Repeats set the odds: get has 4 of the 16 places, drop 2 and the others 1 each. The length
    // must match the divisor below, and a new order changes what saved inputs mean.
    static constexpr OpKind byCode[] = {
        OpKind::get,         OpKind::get,        OpKind::get,           OpKind::drop,
        OpKind::drop,        OpKind::copy,       OpKind::clearRetained, OpKind::getIfPresent,
        OpKind::factoryMode, OpKind::armFactory, OpKind::armDestructor, OpKind::giveOwned,
        OpKind::setLimits,   OpKind::endCache,   OpKind::armListener,   OpKind::get,
    };
    Op op;
    op.kind = byCode[in.next() % 16];
    const int argument = in.next();
    // These fields are filled from the one argument whatever the kind. slot, other and index are
    // successive digits of it, so that copy and giveOwned can name two different slots.
    op.key = argument % keyCount;
    op.slot = argument % slotCount;
    op.other = argument / slotCount % slotCount;
    op.index = argument / (slotCount * slotCount) % ownedCount;
    op.mode = static_cast<FactoryMode>(argument % 3);
    op.limits = limitsFrom(argument, 0, weighs);
    switch (op.kind) {
        case OpKind::get:
        case OpKind::getIfPresent:
            // The key already took the remainder by keyCount, so the slot takes the quotient; two
            // remainders of the same number would tie slot to key.
            op.slot = argument / keyCount % slotCount;
            break;
        case OpKind::armFactory:
        case OpKind::armDestructor:
        case OpKind::armListener:
            op.actions = decodeActions(in, weighs);
            break;
        default:
            break;
    }
    return op;
}

std::string resultName(int result) {
    if (result == noResource) return "nothing";
    if (result == factoryThrew) return "the factory's exception";
    return "#" + std::to_string(result);
}

std::string causeName(int cause) {
    static const char* const names[] = {"released", "bounds", "cleared", "cacheEnded"};
    // A cause outside the table still prints, instead of reading past its end.
    if (cause < 0 || cause > 3) return "(no cause told)";
    return names[cause];
}

const char* actionName(int kind) {
    static const char* const names[] = {"get",           "getIfPresent",  "drop slot",
                                        "release owned", "clearRetained", "setRetentionLimits"};
    return kind >= 0 && kind < 6 ? names[kind] : "?";
}

std::string limitsName(const registry::RetentionLimits& limits) {
    std::string name = "(" + std::to_string(limits.count);
    if (limits.weight != registry::RetentionLimits::unlimited) name += ", " + std::to_string(limits.weight);
    return name + ")";
}

std::string describe(const Action& action) {
    std::ostringstream out;
    out << actionName(static_cast<int>(action.kind));
    switch (action.kind) {
        case ActionKind::get:
        case ActionKind::getIfPresent: {
            static const char* const places[] = {" then let go", " into slot ", " kept by the new resource "};
            out << "(key " << action.key << ")" << places[static_cast<int>(action.place)];
            if (action.place == Place::slot) out << action.index;
            // index was decoded in the range of the slots, so it is folded into that of the owned
            // places.
            if (action.place == Place::owned) out << action.index % ownedCount;
            break;
        }
        case ActionKind::dropSlot:
            out << " " << action.index;
            break;
        case ActionKind::releaseOwned:
            out << " " << action.index % ownedCount;
            break;
        case ActionKind::clearRetained:
            break;
        case ActionKind::setLimits:
            out << limitsName(action.limits);
            break;
    }
    return out.str();
}

std::string describe(const Actions& actions) {
    std::string text = "[";
    for (const Action& action : actions) text += (text.size() > 1 ? "; " : "") + describe(action);
    return text + "]";
}

}  // namespace

// Stores the setting and returns true if the operation is one of these three kinds. armDestructor
// gets false: the model keeps such actions with the resource, as onDestroy. Arming a key again
// replaces what it still had waiting.
bool Arming::arm(const Op& op, bool listens) {
    switch (op.kind) {
        case OpKind::factoryMode:
            mode = op.mode;
            return true;
        case OpKind::armFactory:
            factory[static_cast<std::size_t>(op.key)] = op.actions;
            return true;
        case OpKind::armListener:
            // Without a listener the actions are dropped, yet the operation still counts as
            // handled.
            if (listens) listener[static_cast<std::size_t>(op.key)] = op.actions;
            return true;
        default:
            return false;
    }
}

// Empties the entry before the caller can run the actions, so one arming serves one call: a nested
// call for the same key finds nothing armed.
Actions Arming::take(PerKey& armed, int key) {
    return std::exchange(armed[static_cast<std::size_t>(key)], Actions());
}

Program decode(const std::uint8_t* data, std::size_t size, bool (*weighs)(int optionSet)) {
    Bytes in(data, size);
    Program program;
    // LLVMFuzzerTestOneInput tells sets 0 to 6 apart, so byte 9 picks set 2. A set added there
    // needs a larger divisor here.
    program.optionSet = in.next() % 7;
    const bool weighed = weighs(program.optionSet);
    // The count bound starts at 1 to 3; setLimits, as an operation or an action, can bring it to 0
    // later.
    program.limits = limitsFrom(in.next(), 1, weighed);
    while (!in.done() && program.ops.size() < maxOperations) program.ops.push_back(decodeOp(in, weighed));
    return program;
}

// What a, b and c hold depends on the kind: made has the resource in a and the key in b, evicted
// the key in a and the resource in b.
std::string describe(const Event& event) {
    std::ostringstream out;
    switch (event.kind) {
        case EventKind::factory:
            out << "factory(key " << event.a << ") called";
            break;
        case EventKind::made:
            out << "factory made #" << event.a << " (key " << event.b << ")";
            break;
        case EventKind::factoryFailed:
            out << "factory(key " << event.a << ") " << (event.b != 0 ? "threw" : "returned nothing");
            break;
        case EventKind::destroyBegins:
            out << "#" << event.a << " (key " << event.b << ") is destroyed";
            break;
        case EventKind::destroyEnds:
            out << "#" << event.a << "'s destructor returns";
            break;
        case EventKind::created:
            out << "listener: created(key " << event.a << ")";
            break;
        case EventKind::evicted:
            out << "listener: evicted(key " << event.a << ", " << resultName(event.b) << ", "
                << causeName(event.c) << ")";
            break;
        case EventKind::died:
            out << "listener: died(key " << event.a << ", " << causeName(event.b) << ")";
            break;
        case EventKind::nested:
            // a is an ActionKind here but an OpKind in result, so the two need different lookups.
            out << "nested " << actionName(event.a) << "(key " << event.b << ") gave " << resultName(event.c);
            break;
        case EventKind::skipped:
            out << "nested " << actionName(event.a) << "(key " << event.b << ") not asked";
            break;
        case EventKind::count:
            out << "nested count() = " << event.a;
            break;
        case EventKind::retained:
            out << "nested retainedCount() = " << event.a;
            break;
        case EventKind::result:
            out << (static_cast<OpKind>(event.a) == OpKind::getIfPresent ? "getIfPresent" : "get") << "(key "
                << event.b << ") gave " << resultName(event.c);
            break;
    }
    return out.str();
}

// Prints just the fields that the kind uses, since decodeOp fills the others too.
std::string describe(const Op& op) {
    std::ostringstream out;
    switch (op.kind) {
        case OpKind::get:
            out << "get(key " << op.key << ") into slot " << op.slot;
            break;
        case OpKind::getIfPresent:
            out << "getIfPresent(key " << op.key << ") into slot " << op.slot;
            break;
        case OpKind::drop:
            out << "drop slot " << op.slot;
            break;
        case OpKind::copy:
            out << "copy slot " << op.slot << " into slot " << op.other;
            break;
        case OpKind::clearRetained:
            out << "clearRetained()";
            break;
        case OpKind::factoryMode: {
            static const char* const modes[] = {"makes resources", "throws", "returns nothing"};
            out << "the factory now " << modes[static_cast<int>(op.mode)];
            break;
        }
        case OpKind::armFactory:
            out << "the next factory call for key " << op.key << " does " << describe(op.actions);
            break;
        case OpKind::armDestructor:
            out << "the destructor of slot " << op.slot << "'s resource does " << describe(op.actions);
            break;
        case OpKind::giveOwned:
            out << "slot " << op.slot << "'s resource keeps slot " << op.other << "'s as its own "
                << op.index;
            break;
        case OpKind::setLimits:
            out << "setRetentionLimits" << limitsName(op.limits);
            break;
        case OpKind::endCache:
            out << "the cache ends";
            break;
        case OpKind::armListener:
            out << "the listener's next call for key " << op.key << " does " << describe(op.actions);
            break;
    }
    return out.str();
}

// Returns the first difference found, or an empty text if the snapshots agree, which check takes
// as a match.
std::string difference(const Snapshot& expected, const Snapshot& actual) {
    std::ostringstream out;
    // Writes to out only on a difference, and the || chains stop at the first true, so out never
    // holds two messages.
    const auto differs = [&out](const char* name, const auto& wanted, const auto& had) {
        if (wanted == had) return false;
        out << name << ": expected " << wanted << ", actual " << had;
        return true;
    };
    // Lists are compared as their printed text, so both snapshots must use the same order. 3 and
    // noResource give "#3 nothing".
    const auto list = [](const std::vector<int>& values) {
        std::string text;
        for (const int value : values) text += (text.empty() ? "" : " ") + resultName(value);
        return text;
    };
    // The brackets show where one resource ends: {1, 2} and {3} give [#1 #2][#3].
    const auto resources = [&list](const std::vector<std::vector<int>>& alive) {
        std::string text;
        for (const std::vector<int>& resource : alive) text += "[" + list(resource) + "]";
        return text.empty() ? std::string("none") : text;
    };
    using Statistics = registry::CacheStatistics;
    // Member pointers let one loop read the same counter from both snapshots; a counter left out
    // of this table is not compared.
    static constexpr std::pair<const char*, std::uint64_t Statistics::*> counters[] = {
        {"statistics().hits", &Statistics::hits},
        {"statistics().misses", &Statistics::misses},
        {"statistics().retainedHits", &Statistics::retainedHits},
        {"statistics().factoryCalls", &Statistics::factoryCalls},
        {"statistics().factoryFailures", &Statistics::factoryFailures},
        {"statistics().evictions", &Statistics::evictions},
        {"statistics().waits", &Statistics::waits},
    };
    if (differs("the cache exists", expected.cacheExists, actual.cacheExists) ||
        differs("count()", expected.count, actual.count) ||
        differs("retainedCount()", expected.retainedCount, actual.retainedCount) ||
        differs("retainedWeight()", expected.retainedWeight, actual.retainedWeight) ||
        differs("retentionLimits().count", expected.countLimit, actual.countLimit) ||
        differs("retentionLimits().weight", expected.weightLimit, actual.weightLimit))
        return out.str();
    for (const auto& [name, counter] : counters)
        if (differs(name, expected.statistics.*counter, actual.statistics.*counter)) return out.str();
    if (differs("the slots", list(expected.slots), list(actual.slots)) ||
        differs("the live resources [each, what it owns]", resources(expected.alive),
                resources(actual.alive)))
        return out.str();
    return {};
}

}  // namespace fuzz
