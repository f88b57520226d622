// A model-based fuzz target for libFuzzer: each input is an option set and a program of
// operations on one thread, run on the cache and on CacheModel side by side. After every
// operation the events it showed (factory calls, destructors, the listener, what nested gets
// gave, the counts inside nested calls) and what the cache holds and has counted must be
// what the model allows; the first difference ends the process with a message that names the
// option set, the operation and what differed, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <registry/CacheOptions.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/CountStatistics.hpp>
#include <registry/FrequencyAdmitted.hpp>
#include <registry/HashedIndex.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/StdHandles.hpp>
#include <registry/StripedHashedIndex.hpp>

#include "CacheModel.hpp"
#include "FuzzProgram.hpp"
#include "RealCache.hpp"

namespace {

using namespace fuzz;

struct Defaults : registry::CacheOptions {};
struct HashedReclaimingStd : registry::CacheOptions {
    using Index = registry::HashedIndex;
    using Lifetime = registry::ReclaimExpired;
    using Handles = registry::StdHandles;
};
struct HashedRetaining : registry::CacheOptions {
    using Index = registry::HashedIndex;
    using Retention = registry::RetainReleased<>;
    using Statistics = registry::CountStatistics;
};
struct OrderedWeighed : registry::CacheOptions {
    using Retention = registry::RetainReleased<registry::LeastRecentlyReleased, ResourceWeight>;
    using Statistics = registry::CountStatistics;
};
struct HashedAdmitting : registry::CacheOptions {
    using Index = registry::HashedIndex;
    using Retention = registry::RetainReleased<registry::FrequencyAdmitted>;
};
struct StripedListened : registry::CacheOptions {
    using Index = registry::StripedHashedIndex;
    using Retention = registry::RetainReleased<>;
    using Statistics = registry::CountStatistics;
    using Listener = EventListener;
};
struct LockFreeRetaining : registry::CacheOptions {
    using Index = registry::ConcurrentHashedIndex;
    using Retention = registry::RetainReleased<>;
    using Statistics = registry::CountStatistics;
};

constexpr int weighedSet = 3;
bool weighs(int optionSet) {
    return optionSet == weighedSet;
}

[[noreturn]] void fail(const Traits& traits, const Program& program, std::size_t failed,
                       const std::string& what, const Log& actual, std::size_t mark) {
    std::string text = "cache model: option set " + std::string(traits.name) + ", operation " +
                       std::to_string(failed) + " (" + describe(program.ops[failed]) + "): " + what + "\n";
    text += "the program, from bounds (" + std::to_string(program.limits.count) + ", " +
            (program.limits.weight == registry::RetentionLimits::unlimited
                 ? std::string("unlimited")
                 : std::to_string(program.limits.weight)) +
            "):\n";
    for (std::size_t index = 0; index <= failed; ++index)
        text += "  " + std::to_string(index) + ": " + describe(program.ops[index]) + "\n";
    text += "what the cache did in operation " + std::to_string(failed) + ":\n";
    for (std::size_t index = 0; index < actual.size(); ++index)
        text += (index == mark ? "> " : "  ") + describe(actual[index]) + "\n";
    static_cast<void>(std::fputs(text.c_str(), stderr));
    std::abort();
}

template <class Options>
void check(Program program, const char* name) {
    const Traits traits = traitsOf<Options>(name);
    // Every run ends with the cache gone while handles are held, then every handle let go:
    // nothing may be left alive.
    Op closing;
    closing.kind = OpKind::endCache;
    program.ops.push_back(closing);
    closing.kind = OpKind::drop;
    for (closing.slot = 0; closing.slot < slotCount; ++closing.slot) program.ops.push_back(closing);
    RealCache<Options> real(traits, program.limits);
    CacheModel model(traits, program.limits);
    for (std::size_t index = 0; index < program.ops.size(); ++index) {
        const Log actual = real.apply(program.ops[index]);
        if (!real.broken().empty()) fail(traits, program, index, real.broken(), actual, actual.size());
        Divergence divergence;
        if (!model.follow(program.ops[index], actual, divergence)) {
            const std::string expected =
                divergence.expectedMore ? "the model expected " + describe(divergence.expected) + " there"
                                        : "the model expected nothing more";
            fail(traits, program, index,
                 "event " + std::to_string(divergence.at) + " differs: " + expected +
                     (divergence.note.empty() ? "" : " " + divergence.note),
                 actual, divergence.at);
        }
        const Snapshot seen = real.snapshot();
        const std::string differs = difference(model.snapshot(), seen);
        if (!differs.empty()) fail(traits, program, index, differs, actual, actual.size());
        // Whatever the model says: once a call has returned, the set is within its bounds.
        const std::size_t countBound = earlyApi ? program.limits.count : seen.countLimit;
        if (seen.cacheExists && traits.retains &&
            (seen.retainedCount > countBound || (!earlyApi && seen.retainedWeight > seen.weightLimit)))
            fail(traits, program, index, "the retention set holds more than its bounds", actual,
                 actual.size());
    }
    if (real.aliveCount() != 0)
        fail(traits, program, program.ops.size() - 1, "resources outlived every handle", Log(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Program program = decode(data, size, &weighs);
    switch (program.optionSet) {
        case 0:
            check<Defaults>(program, "(a) the defaults");
            break;
        case 1:
            check<HashedReclaimingStd>(program, "(b) HashedIndex, ReclaimExpired, StdHandles");
            break;
        case 2:
            check<HashedRetaining>(program, "(c) HashedIndex, RetainReleased<>, CountStatistics");
            break;
        case weighedSet:
            check<OrderedWeighed>(
                program,
                "(d) OrderedIndex, RetainReleased<LeastRecentlyReleased, a weigher>, CountStatistics");
            break;
        case 4:
            check<HashedAdmitting>(program, "(e) HashedIndex, RetainReleased<FrequencyAdmitted>");
            break;
        case 5:
            check<StripedListened>(program,
                                   "(f) StripedHashedIndex, RetainReleased<>, CountStatistics, a listener");
            break;
        default:
            check<LockFreeRetaining>(program, "(g) ConcurrentHashedIndex, RetainReleased<>, CountStatistics");
            // What the lock-free index dropped is freed after a grace period: settled here, so
            // that the next input starts from a quiet heap.
            registry::waitForDroppedEntries();
            break;
    }
    return 0;
}
