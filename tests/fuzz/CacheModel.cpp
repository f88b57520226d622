#include "CacheModel.hpp"

#include <algorithm>
#include <utility>

namespace fuzz {

namespace {

// RemovalCause's values, as the listener reports them.
constexpr int released = 0;
constexpr int bounds = 1;
constexpr int cleared = 2;
constexpr int cacheEnded = 3;

// A model that has many choices in one operation is one whose runs are not worth counting.
constexpr int maxRuns = 4096;

}  // namespace

// Checks each event the model expects against the cache's, and ends the run at the first
// that differs.
class CacheModel::Emitter {
public:
    struct Diverged {};

    explicit Emitter(const Log& actual) : actual(actual) {}

    void emit(const Event& event) {
        if (matched >= actual.size() || actual[matched] != event) diverge(event, true);
        ++matched;
    }
    void finish() {
        if (matched != actual.size()) diverge(Event{}, false);
    }
    const Divergence& divergence() const { return found; }

private:
    [[noreturn]] void diverge(const Event& event, bool more) {
        found.at = matched;
        found.expectedMore = more;
        found.expected = event;
        throw Diverged{};
    }

    const Log& actual;
    std::size_t matched = 0;
    Divergence found;
};

// The choices of one run, and the next combination to try: each choice point a run meets
// takes its next value, first 0, until every combination of those reached has been tried.
class CacheModel::Chooser {
public:
    void restart() { next = 0; }
    int choose(int options) {
        if (next == picks.size()) {
            picks.push_back(0);
            optionCounts.push_back(options);
        }
        return picks[next++];
    }
    bool advance() {
        picks.resize(next);
        optionCounts.resize(next);
        while (!picks.empty() && picks.back() + 1 >= optionCounts.back()) {
            picks.pop_back();
            optionCounts.pop_back();
        }
        if (picks.empty()) return false;
        ++picks.back();
        return true;
    }

private:
    std::vector<int> picks;
    std::vector<int> optionCounts;
    std::size_t next = 0;
};

CacheModel::CacheModel(const Traits& traits, registry::RetentionLimits initial)
    : traits(traits), initial(initial), limits(initial) {
    slots.fill(noResource);
}

bool CacheModel::follow(const Op& op, const Log& actual, Divergence& divergence) {
    Chooser choices;
    bool diverged = false;
    for (int run = 0; run < maxRuns; ++run) {
        CacheModel trial = *this;
        Emitter checker(actual);
        trial.emitter = &checker;
        trial.chooser = &choices;
        choices.restart();
        try {
            trial.apply(op);
            checker.finish();
            trial.emitter = nullptr;
            trial.chooser = nullptr;
            *this = std::move(trial);
            return true;
        } catch (const Emitter::Diverged&) {
            const Divergence& closest = checker.divergence();
            if (!diverged || closest.at > divergence.at) divergence = closest;
            diverged = true;
        }
        if (!choices.advance()) return false;
    }
    divergence.note = "(the model gave up after " + std::to_string(maxRuns) + " runs)";
    return false;
}

void CacheModel::emit(EventKind kind, int a, int b, int c) {
    emitter->emit(Event{kind, a, b, c});
}

void CacheModel::ensureCache() {
    if (cacheExists) return;
    cacheExists = true;
    ++generation;
    limits = initial;
    counted = registry::CacheStatistics{};
    members.clear();
}

void CacheModel::apply(const Op& op) {
    if (arming.arm(op, traits.listens)) return;
    switch (op.kind) {
        case OpKind::getIfPresent:
            if (earlyApi) return;
            [[fallthrough]];
        case OpKind::get: {
            ensureCache();
            const int got = get(op.key, op.kind == OpKind::getIfPresent);
            emit(EventKind::result, static_cast<int>(op.kind), op.key, got);
            if (got != factoryThrew) store(slots[static_cast<std::size_t>(op.slot)], got);
            return;
        }
        case OpKind::drop:
            store(slots[static_cast<std::size_t>(op.slot)], noResource);
            return;
        case OpKind::copy: {
            if (op.slot == op.other) return;
            const int copied = slots[static_cast<std::size_t>(op.slot)];
            if (copied >= 0) ++at(copied).handles;
            store(slots[static_cast<std::size_t>(op.other)], copied);
            return;
        }
        case OpKind::clearRetained:
            if (!traits.retains) return;
            ensureCache();
            evictWhile(true, cleared);
            return;
        case OpKind::factoryMode:
        case OpKind::armFactory:
        case OpKind::armListener:
            return;
        case OpKind::armDestructor: {
            const int target = slots[static_cast<std::size_t>(op.slot)];
            if (target >= 0) at(target).onDestroy = op.actions;
            return;
        }
        case OpKind::giveOwned: {
            const int owner = slots[static_cast<std::size_t>(op.slot)];
            const int owned = slots[static_cast<std::size_t>(op.other)];
            if (owner < 0 || (owned >= 0 && (owned == owner || reaches(owned, owner)))) return;
            if (owned >= 0) ++at(owned).handles;
            store(at(owner).owned[static_cast<std::size_t>(op.index)], owned);
            return;
        }
        case OpKind::setLimits:
            if (!traits.retains || earlyApi) return;
            ensureCache();
            limits = op.limits;
            evictWhile(false, bounds);
            return;
        case OpKind::endCache:
            if (!cacheExists) return;
            ending = true;
            if (traits.retains) evictWhile(true, cacheEnded);
            cacheExists = false;
            ending = false;
            return;
    }
}

// What a get, or a getIfPresent, gives for `key` from where the stack is now, with a handle
// of its own for the caller.
int CacheModel::get(int key, bool ifPresent) {
    const int live = liveResource(key);
    if (live >= 0) {
        ++counted.hits;
        ++at(live).handles;
        return live;
    }
    const int kept = member(key, Status::retained);
    if (kept >= 0) {
        ++counted.misses;
        ++counted.retainedHits;
        members.erase(std::find(members.begin(), members.end(), kept));
        at(kept).status = Status::inUse;
        at(kept).handles = 1;
        return kept;
    }
    if (ifPresent) {
        ++counted.misses;
        return noResource;
    }
    // Refusals: the key's retained resource is being evicted on this thread; its factory is
    // running here, in a cache whose entries reserve the key; in a thread-safe cache, its
    // resource is being destroyed here, up to the listener's died. A release that the set
    // kept has freed the key before it evicts: what it sets off makes the key anew.
    if (member(key, Status::evicting) >= 0) return noResource;
    if (makingOnStack(key)) {
        if (traits.reclaims) return noResource;
    } else if (traits.threadSafe) {
        if (const Frame* dying = releaseOnStack(key)) {
            if (dying->phase == Phase::destroying || dying->phase == Phase::telling) return noResource;
        }
    }
    ++counted.misses;
    ++counted.factoryCalls;
    return factory(key);
}

int CacheModel::factory(int key) {
    frames.push_back(Frame{true, key, generation, Phase::deciding});
    emit(EventKind::factory, key);
    std::array<int, ownedCount> pending{noResource, noResource};
    runActions(arming.forFactory(key), Context{Caller::factory, noResource, &pending});
    const FactoryMode mode = arming.factoryMode();
    if (mode != FactoryMode::normal) {
        for (int& owned : pending) store(owned, noResource);
        emit(EventKind::factoryFailed, key, mode == FactoryMode::throws ? 1 : 0);
        ++counted.factoryFailures;
        frames.pop_back();
        return mode == FactoryMode::throws ? factoryThrew : noResource;
    }
    const int id = static_cast<int>(resources.size());
    Resource made;
    made.key = key;
    made.generation = generation;
    made.weight = traits.weighs ? weightOf(key) : 1;
    made.owned = pending;
    resources.push_back(std::move(made));
    emit(EventKind::made, id, key);
    tell(EventKind::created, key);
    frames.pop_back();
    at(id).status = Status::inUse;
    at(id).handles = 1;
    return id;
}

void CacheModel::release(int id) {
    if (id < 0) return;
    if (--at(id).handles == 0) lastRelease(id);
}

// The place lets go of what it held only once it holds the new one, as the program's handles
// do: whatever that release sets off finds the place as it now is.
void CacheModel::store(int& place, int id) {
    const int before = place;
    place = id;
    release(before);
}

void CacheModel::lastRelease(int id) {
    const int key = at(id).key;
    if (at(id).generation != generation || !cacheExists) {
        // Its cache has gone: it dies, and nobody hears of it.
        destroy(id);
        return;
    }
    const std::size_t frame = frames.size();
    frames.push_back(Frame{false, key, generation, Phase::deciding});
    if (keeps(id)) {
        at(id).status = Status::retained;
        members.push_back(id);
        frames[frame].phase = Phase::kept;
        evictWhile(false, bounds);
        frames.pop_back();
        return;
    }
    frames[frame].phase = Phase::destroying;
    destroy(id);
    frames[frame].phase = Phase::telling;
    tell(EventKind::died, key, released);
    frames.pop_back();
}

bool CacheModel::keeps(int id) {
    if (!traits.retains || ending) return false;
    const std::size_t weight = at(id).weight;
    if (limits.count == 0 || weight > limits.weight) return false;
    if (!traits.admitsByFrequency) return true;
    const std::size_t held = retainedWeight();
    const bool full =
        retainedCount() >= limits.count || held > limits.weight || weight > limits.weight - held;
    return !full || chooser->choose(2) == 0;
}

void CacheModel::destroy(int id) {
    emit(EventKind::destroyBegins, id, at(id).key);
    // An evicted resource stays marked as such while it dies: its key is refused meanwhile.
    if (at(id).status != Status::evicting) at(id).status = Status::destroying;
    const Actions actions = std::move(at(id).onDestroy);
    at(id).onDestroy.clear();
    runActions(actions, Context{Caller::destructor, id, nullptr});
    for (std::size_t index = 0; index < ownedCount; ++index) store(at(id).owned[index], noResource);
    emit(EventKind::destroyEnds, id);
    at(id).status = Status::dead;
}

// The oldest member not being evicted goes first, while the set is over its bounds (or, for
// `everything`, while it has one); each is heard of as evicted before its destructor runs and
// as dead after, and stays in the set, being evicted, until then.
void CacheModel::evictWhile(bool everything, int cause) {
    for (;;) {
        if (!everything && !overBounds()) return;
        const auto oldest = std::find_if(members.begin(), members.end(),
                                         [this](int id) { return at(id).status == Status::retained; });
        if (oldest == members.end()) return;
        const int id = *oldest;
        const int key = at(id).key;
        at(id).status = Status::evicting;
        ++counted.evictions;
        tell(EventKind::evicted, key, id, cause);
        destroy(id);
        tell(EventKind::died, key, cause);
        members.erase(std::find(members.begin(), members.end(), id));
    }
}

void CacheModel::tell(EventKind kind, int key, int b, int c) {
    if (!traits.listens) return;
    if (earlyApi) {
        if (kind == EventKind::evicted) b = c = -1;
        if (kind == EventKind::died) b = -1;
    }
    emit(kind, key, b, c);
    runActions(arming.forListener(key), Context{Caller::listener, noResource, nullptr});
}

void CacheModel::runActions(const Actions& actions, Context context) {
    for (const Action& action : actions) runAction(action, context);
}

void CacheModel::runAction(const Action& action, Context context) {
    const int kind = static_cast<int>(action.kind);
    switch (action.kind) {
        case ActionKind::get:
        case ActionKind::getIfPresent: {
            const bool ifPresent = action.kind == ActionKind::getIfPresent;
            const bool making = makingOnStack(action.key);
            // A cache that keeps expired entries makes a second resource for a key whose
            // factory is running: with retention, what follows is promised nowhere, and
            // without, the second one must go at once for count() to mean anything.
            if (!usable() || (ifPresent && earlyApi) ||
                (!ifPresent && making && !traits.reclaims && traits.retains)) {
                emit(EventKind::skipped, kind, action.key);
                return;
            }
            const Place place = !ifPresent && making && !traits.reclaims ? Place::drop : action.place;
            const int got = get(action.key, ifPresent);
            emit(EventKind::nested, kind, action.key, got);
            if (got >= 0) put(got, place, action.index, context);
            nestedCounts();
            return;
        }
        case ActionKind::dropSlot:
            store(slots[static_cast<std::size_t>(action.index)], noResource);
            nestedCounts();
            return;
        case ActionKind::releaseOwned: {
            const auto index = static_cast<std::size_t>(action.index % ownedCount);
            if (context.caller == Caller::destructor) store(at(context.self).owned[index], noResource);
            if (context.caller == Caller::factory) store((*context.pending)[index], noResource);
            nestedCounts();
            return;
        }
        case ActionKind::clearRetained:
            if (!traits.retains || !usable()) return;
            evictWhile(true, cleared);
            nestedCounts();
            return;
        case ActionKind::setLimits:
            if (!traits.retains || !usable() || earlyApi) return;
            limits = action.limits;
            evictWhile(false, bounds);
            nestedCounts();
            return;
    }
}

void CacheModel::put(int id, Place place, int index, Context context) {
    switch (place) {
        case Place::drop:
            release(id);
            return;
        case Place::slot:
            store(slots[static_cast<std::size_t>(index)], id);
            return;
        case Place::owned:
            if (context.caller == Caller::factory)
                store((*context.pending)[static_cast<std::size_t>(index % ownedCount)], id);
            else
                release(id);
            return;
    }
}

// A single-threaded cache's count is exact at any moment; a thread-safe one's only once no
// get or release is under way, which a nested call never is.
void CacheModel::nestedCounts() {
    if (traits.threadSafe || !usable()) return;
    emit(EventKind::count, count());
    if (traits.retains) emit(EventKind::retained, static_cast<int>(retainedCount()));
}

int CacheModel::liveResource(int key) const {
    for (std::size_t id = 0; id < resources.size(); ++id) {
        const Resource& resource = resources[id];
        if (resource.key == key && resource.generation == generation && resource.status == Status::inUse)
            return static_cast<int>(id);
    }
    return noResource;
}

int CacheModel::member(int key, Status status) const {
    for (const int id : members)
        if (at(id).key == key && at(id).status == status) return id;
    return noResource;
}

bool CacheModel::makingOnStack(int key) const {
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& frame) {
        return frame.making && frame.key == key && frame.generation == generation;
    });
}

// The release of `key`'s resource that is on the stack, if any: the one furthest on, where
// several are.
const CacheModel::Frame* CacheModel::releaseOnStack(int key) const {
    const Frame* found = nullptr;
    for (const Frame& frame : frames) {
        if (frame.making || frame.key != key || frame.generation != generation) continue;
        if (found == nullptr || frame.phase > found->phase) found = &frame;
    }
    return found;
}

bool CacheModel::reaches(int from, int target) const {
    std::vector<int> pending{from};
    std::vector<bool> seen(resources.size(), false);
    while (!pending.empty()) {
        const int id = pending.back();
        pending.pop_back();
        if (id == target) return true;
        if (seen[static_cast<std::size_t>(id)]) continue;
        seen[static_cast<std::size_t>(id)] = true;
        for (const int owned : at(id).owned)
            if (owned >= 0) pending.push_back(owned);
    }
    return false;
}

int CacheModel::count() const {
    return static_cast<int>(
        std::count_if(resources.begin(), resources.end(), [this](const Resource& resource) {
            return resource.generation == generation &&
                   (resource.status == Status::inUse || resource.status == Status::retained);
        }));
}

std::size_t CacheModel::retainedCount() const {
    return static_cast<std::size_t>(std::count_if(
        members.begin(), members.end(), [this](int id) { return at(id).status == Status::retained; }));
}

std::size_t CacheModel::retainedWeight() const {
    std::size_t weight = 0;
    for (const int id : members)
        if (at(id).status == Status::retained) weight += at(id).weight;
    return weight;
}

bool CacheModel::overBounds() const {
    return retainedCount() > limits.count || retainedWeight() > limits.weight;
}

Snapshot CacheModel::snapshot() const {
    Snapshot seen;
    if (traits.counts && cacheExists) seen.statistics = counted;
    seen.cacheExists = cacheExists;
    seen.slots.assign(slots.begin(), slots.end());
    for (std::size_t id = 0; id < resources.size(); ++id) {
        const Resource& resource = resources[id];
        if (resource.status == Status::dead) continue;
        seen.alive.push_back({static_cast<int>(id), resource.owned[0], resource.owned[1]});
    }
    if (!cacheExists) return seen;
    seen.count = count();
    if (traits.retains) {
        seen.retainedCount = retainedCount();
        if (!earlyApi) {
            seen.retainedWeight = retainedWeight();
            seen.countLimit = limits.count;
            seen.weightLimit = limits.weight;
        }
    }
    return seen;
}

}  // namespace fuzz
