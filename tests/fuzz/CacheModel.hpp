// CacheModel: what the README promises a cache does on one thread, as a plain simulation of
// resources, handles, the retention set and the counts, with no code of the library's.
//
// It runs each operation after the cache has, against the events the cache showed, and
// accepts the operation if some run that the promises allow shows exactly those events. Where
// the promises leave a choice (whether FrequencyAdmitted admits a newcomer to a full set, or
// what a thread-safe cache does for a key whose release is on this thread's stack and whose
// resource is already gone), the model tries each, one run after the other: the cache is
// right if one of them is.
#ifndef TESTS_FUZZ_CACHEMODEL_HPP
#define TESTS_FUZZ_CACHEMODEL_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <registry/RetentionLimits.hpp>

#include "FuzzProgram.hpp"

namespace fuzz {

// What an option set chose, as far as its promises differ; made from its types by traitsOf.
struct Traits {
    const char* name;
    // Its index: whether any thread may use it, and whether its entries leave with their
    // resources, so that a factory's get for its own key is refused.
    bool threadSafe;
    bool reclaims;
    // What it has beside the index.
    bool retains;
    bool counts;
    bool listens;
    // How its retention chooses: by weight, and by how often keys come back.
    bool weighs;
    bool admitsByFrequency;
};

// Where the longest run the model tried stopped agreeing with what the cache did.
struct Divergence {
    // The first of the cache's events that the model did not expect there.
    std::size_t at = 0;
    // What the model expected there instead, if anything.
    bool expectedMore = false;
    Event expected;
    std::string note;
};

class CacheModel {
public:
    CacheModel(const Traits& traits, registry::RetentionLimits initial);

    // True if some run of `op` that the promises allow shows exactly `actual`; the model then
    // holds what that run left. Otherwise false, `divergence` says where the closest run
    // diverged, and the model is as it was.
    bool follow(const Op& op, const Log& actual, Divergence& divergence);

    Snapshot snapshot() const;

private:
    enum class Status : std::uint8_t { making, inUse, retained, evicting, destroying, dead };
    struct Resource {
        int key = 0;
        int generation = 0;
        std::size_t weight = 1;
        int handles = 0;
        Status status = Status::making;
        std::array<int, ownedCount> owned{noResource, noResource};
        Actions onDestroy;
    };
    // A release that is on the stack, and how far it has got; or a factory call.
    enum class Phase : std::uint8_t { deciding, kept, destroying, telling };
    struct Frame {
        bool making = false;
        int key = 0;
        int generation = 0;
        Phase phase = Phase::deciding;
    };
    enum class Caller : std::uint8_t { factory, destructor, listener };
    struct Context {
        Caller caller = Caller::factory;
        // The resource being destroyed, for a destructor.
        int self = noResource;
        // What a factory's resource will own, for a factory.
        std::array<int, ownedCount>* pending = nullptr;
    };

    class Emitter;
    class Chooser;

    void apply(const Op& op);
    void emit(EventKind kind, int a = 0, int b = 0, int c = 0);
    bool usable() const { return cacheExists && !ending; }
    void ensureCache();
    Resource& at(int id) { return resources[static_cast<std::size_t>(id)]; }
    const Resource& at(int id) const { return resources[static_cast<std::size_t>(id)]; }

    int get(int key, bool ifPresent);
    int factory(int key);
    void release(int id);
    void store(int& place, int id);
    void lastRelease(int id);
    bool keeps(int id);
    void destroy(int id);
    void evictWhile(bool everything, int cause);
    void tell(EventKind kind, int key, int b = 0, int c = 0);
    void runActions(const Actions& actions, Context context);
    void runAction(const Action& action, Context context);
    void put(int id, Place place, int index, Context context);
    void nestedCounts();

    int liveResource(int key) const;
    int member(int key, Status status) const;
    bool makingOnStack(int key) const;
    const Frame* releaseOnStack(int key) const;
    bool reaches(int from, int target) const;
    int count() const;
    std::size_t retainedCount() const;
    std::size_t retainedWeight() const;
    bool overBounds() const;

    Traits traits;
    registry::RetentionLimits initial;
    std::vector<Resource> resources;
    std::array<int, slotCount> slots{};
    Arming arming;
    bool cacheExists = false;
    bool ending = false;
    int generation = 0;
    registry::RetentionLimits limits;
    registry::CacheStatistics counted;
    // The retention set's members, oldest release first, those being evicted included.
    std::vector<int> members;
    std::vector<Frame> frames;

    Emitter* emitter = nullptr;
    Chooser* chooser = nullptr;
};

}  // namespace fuzz

#endif  // TESTS_FUZZ_CACHEMODEL_HPP
