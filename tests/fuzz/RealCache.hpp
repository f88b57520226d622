// RealCache: runs a program's operations on a registry::RessourceCache of one option set, with
// resources that own handles and whose destructors, like the factory and the listener, use
// the cache, and writes down every event as it happens, for CacheModel to check.
#ifndef TESTS_FUZZ_REALCACHE_HPP
#define TESTS_FUZZ_REALCACHE_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <registry/CacheOptions.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/FrequencyAdmitted.hpp>
#include <registry/ReclaimExpired.hpp>
#include <registry/RessourceCache.hpp>
#include <registry/RetentionLimits.hpp>
#include <registry/StripedHashedIndex.hpp>
#include <registry/UnitWeight.hpp>
#ifndef CACHE_FUZZ_EARLY_RETENTION_API
#include <registry/RemovalCause.hpp>
#endif

#include "CacheModel.hpp"
#include "FuzzProgram.hpp"

namespace fuzz {

// What the factory throws in its throwing mode.
struct FactoryFailure {};

// The keys whose factories are running, innermost last, for as long as each runs.
class Making {
public:
    // The parameter hides the member of the same name, but both refer to the run's one vector.
    // Pairing the push with a pop in the destructor keeps the stack right when the factory leaves
    // by throwing.
    Making(std::vector<int>& keys, int key) : keys(keys) { keys.push_back(key); }
    ~Making() { keys.pop_back(); }
    // A copy would pop a key that only the first object pushed.
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    Making(Making&&) = delete;
    Making& operator=(Making&&) = delete;

private:
    std::vector<int>& keys;
};

template <class Handles>
struct Resource;

// How resources and the listener reach the run that made them, which is neither copied nor
// moved while they live.
class Sink {
public:
    virtual ~Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    Sink(Sink&&) = delete;
    Sink& operator=(Sink&&) = delete;

protected:
    Sink() = default;
};

// Told when a resource's destructor runs: it runs the resource's actions there.
template <class Handles>
class ResourceSink : public Sink {
public:
    // Called from the body of the resource's destructor, so every member of the resource, its
    // owned handles among them, can still be read and changed.
    virtual void destroying(Resource<Handles>& resource) = 0;
};

// A resource that may own handles to others of its cache (or of an older one), so that its
// death releases them, and whose destructor may do what the program asked of it.
template <class Handles>
struct Resource {
    using Handle = typename Handles::template Shared<Resource>;

    Resource(ResourceSink<Handles>& sink, int id, int key, int generation, std::size_t weight,
             std::array<Handle, ownedCount> owned)
        : sink(sink), id(id), key(key), generation(generation), weight(weight), owned(std::move(owned)) {}
    // The members go after this body has run. By then destroying() has emptied each owned handle,
    // so their own destruction releases nothing more.
    ~Resource() { sink.destroying(*this); }
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;
    Resource(Resource&&) = delete;
    Resource& operator=(Resource&&) = delete;

    ResourceSink<Handles>& sink;
    const int id;
    const int key;
    // Which of the run's caches made the resource. A resource may outlive its cache, and make()
    // must not take it for a live one of the next cache.
    const int generation;
    const std::size_t weight;
    std::array<Handle, ownedCount> owned;
    // Set by armDestructor, where a later arming replaces an earlier one, and taken out by
    // destroying() before it runs.
    Actions onDestroy;
    // True from the start of destroying(). The resource stays in the run's map until its
    // destructor's work is done, so make() needs this to tell that a new resource for the key is
    // allowed meanwhile.
    bool dying = false;
};

// What the weighing option set weighs by.
struct ResourceWeight {
    template <class Handles>
    std::size_t operator()(const Resource<Handles>& resource) const noexcept {
        return resource.weight;
    }
};

class ListenerSink : public Sink {
public:
    virtual void heard(const Event& event) = 0;
};

// Tells the run each call, with its cause where the cache says one.
struct EventListener {
    // Leaves the sink null, so a listener made this way must not be told of anything until it is
    // given one.
    EventListener() = default;
    explicit EventListener(ListenerSink* sink) : sink(sink) {}

    void created(const int& key) const { sink->heard(Event{EventKind::created, key}); }
#ifdef CACHE_FUZZ_EARLY_RETENTION_API
    void died(const int& key) const {
        // No cause is given in this interface: -1 stands in its field.
        sink->heard(Event{EventKind::died, key, -1});
    }
    void evicted(const int& key) const {
        // Neither the resource nor the cause is known here, so both fields are -1.
        sink->heard(Event{EventKind::evicted, key, -1, -1});
    }
#else
    void died(const int& key, registry::RemovalCause cause) const {
        sink->heard(Event{EventKind::died, key, static_cast<int>(cause)});
    }
    template <class Handles>
    void evicted(const int& key, const Resource<Handles>& resource, registry::RemovalCause cause) const {
        // Only the resource's number goes into the event, so the log keeps no reference to a
        // resource that may soon be gone.
        sink->heard(Event{EventKind::evicted, key, resource.id, static_cast<int>(cause)});
    }
#endif

    ListenerSink* sink = nullptr;
};

// What an option set's promises depend on, read from its types.
template <class Retention, class = void>
struct RetentionTraits {
    static constexpr bool weighs = false;
    static constexpr bool admitsByFrequency = false;
};
// Chosen when the retention names an EvictionPolicy; it must then name a Weigher too. Any other
// retention falls back to the general template, where both answers are false.
template <class Retention>
struct RetentionTraits<Retention, std::void_t<typename Retention::EvictionPolicy>> {
    static constexpr bool weighs = !std::is_same<typename Retention::Weigher, registry::UnitWeight>::value;
    static constexpr bool admitsByFrequency =
        std::is_same<typename Retention::EvictionPolicy, registry::FrequencyAdmitted>::value;
};

// The values are given by position, so their order must follow the fields of Traits.
template <class Options>
constexpr Traits traitsOf(const char* name) {
    using Index = typename Options::Index;
    using Retention = typename Options::Retention;
    // An index that is neither of these two counts as single-threaded, and nestedCounts() then
    // logs its counts. A new thread-safe index has to be added here.
    constexpr bool threadSafe = std::is_same<Index, registry::StripedHashedIndex>::value ||
                                std::is_same<Index, registry::ConcurrentHashedIndex>::value;
    // The third value, whether expired entries are reclaimed, is true for a thread-safe index
    // whatever its Lifetime says; for the others the Lifetime decides.
    return Traits{name,
                  threadSafe,
                  threadSafe || std::is_same<typename Options::Lifetime, registry::ReclaimExpired>::value,
                  !std::is_same<Retention, registry::NoRetention>::value,
                  !std::is_same<typename Options::Statistics, registry::NoStatistics>::value,
                  !std::is_same<typename Options::Listener, registry::NoListener>::value,
                  RetentionTraits<Retention>::weighs,
                  RetentionTraits<Retention>::admitsByFrequency};
}

template <class Options>
class RealCache final : public ResourceSink<typename Options::Handles>, public ListenerSink {
public:
    using Handles = typename Options::Handles;
    using Res = Resource<Handles>;
    using Handle = typename Res::Handle;
    using Cache = registry::RessourceCache<int, Res, Options>;

    // No cache is made yet: the first operation that needs one makes it.
    RealCache(const Traits& traits, registry::RetentionLimits initial) : traits(traits), initial(initial) {}
    ~RealCache() override {
        // The cache ends first, while the slots, the log and the map are still there for the
        // destructors and listener calls this sets off. The slots are then emptied one at a time
        // through store(), and gets asked for by those destructors are skipped, as no cache is
        // left.
        endCache();
        for (Handle& held : slots) store(held, Handle());
    }
    RealCache(const RealCache&) = delete;
    RealCache& operator=(const RealCache&) = delete;
    RealCache(RealCache&&) = delete;
    RealCache& operator=(RealCache&&) = delete;

    // Runs one operation; what it showed, in order.
    Log apply(const Op& op) {
        // Each call starts an empty log and returns a copy of it, so events of one operation never
        // mix with those of the one before.
        log.clear();
        if (arming.arm(op, traits.listens)) return log;
        switch (op.kind) {
            case OpKind::get:
            case OpKind::getIfPresent: {
                if (op.kind == OpKind::getIfPresent && earlyApi) break;
                int got = noResource;
                Handle handle = ask(ensureCache(), op.kind == OpKind::getIfPresent, op.key, got);
                // Logged before the slot changes hands: if storing the handle destroys the slot's
                // old resource, those events follow the result.
                log.push_back(Event{EventKind::result, static_cast<int>(op.kind), op.key, got});
                // A get that threw leaves the slot as it was, while one that gave no resource
                // empties it.
                if (got != factoryThrew) store(slot(op.slot), std::move(handle));
                break;
            }
            case OpKind::drop:
                store(slot(op.slot), Handle());
                break;
            case OpKind::copy:
                // The copy is made before the target slot lets go, so the resource stays alive
                // even if that release runs a destructor that drops the source slot.
                if (op.slot != op.other) store(slot(op.other), Handle(slot(op.slot)));
                break;
            case OpKind::clearRetained:
                if constexpr (retains) ensureCache().clearRetained();
                break;
            // arm() has had its turn at these before the switch, so nothing is left to do. They
            // are named so that the switch covers every kind.
            case OpKind::factoryMode:
            case OpKind::armFactory:
            case OpKind::armListener:
                break;
            case OpKind::armDestructor:
                if (slot(op.slot)) slot(op.slot)->onDestroy = op.actions;
                break;
            case OpKind::giveOwned: {
                Res* const owner = slot(op.slot).get();
                const Handle& owned = slot(op.other);
                // Refuses what would close a ring of owners, whose counts could never fall to
                // zero. If slot 1 holds #1, which owns #0, then giving #1 to #0 is refused, since
                // #0 can be reached from #1. An empty slot may be given: it clears the owned
                // place.
                if (owner == nullptr || (owned && (owned.get() == owner || reaches(*owned, *owner)))) break;
                store(owner->owned[static_cast<std::size_t>(op.index)], Handle(owned));
                break;
            }
            case OpKind::setLimits:
                if constexpr (retains && !earlyApi) ensureCache().setRetentionLimits(op.limits);
                break;
            case OpKind::endCache:
                endCache();
                break;
        }
        return log;
    }

    Snapshot snapshot() const {
        Snapshot seen;
        seen.cacheExists = cache != nullptr;
        for (const Handle& held : slots) seen.slots.push_back(idOf(held));
        // One row per live resource, in order of number since the map is sorted: {3, 0, -1} says
        // that #3 owns #0 and that its second place is empty.
        for (const auto& [id, resource] : alive)
            seen.alive.push_back({id, idOf(resource->owned[0]), idOf(resource->owned[1])});
        // Slots and live resources are reported even without a cache, since handles may outlive
        // it; the counts then keep their defaults.
        if (!cache) return seen;
        seen.count = cache->count();
        if constexpr (retains) {
            seen.retainedCount = cache->retainedCount();
            if constexpr (!earlyApi) {
                seen.retainedWeight = cache->retainedWeight();
                seen.countLimit = cache->retentionLimits().count;
                seen.weightLimit = cache->retentionLimits().weight;
            }
        }
        if constexpr (counts) seen.statistics = cache->statistics();
        return seen;
    }

    // What the cache broke that needs no model to see, or empty: a factory called for a key
    // whose resource is alive.
    const std::string& broken() const { return brokenPromise; }

    std::size_t aliveCount() const { return alive.size(); }

private:
    // The same answers as the traits member gives, but as constants, which if constexpr needs to
    // leave out calls that an option set's cache does not have.
    static constexpr bool retains = traitsOf<Options>("").retains;
    static constexpr bool counts = traitsOf<Options>("").counts;
    static constexpr bool listens = traitsOf<Options>("").listens;

    enum class Caller : std::uint8_t { factory, destructor, listener };
    // Who is running the actions. self is set only for a destructor and pending only for a
    // factory; the listener has neither, so the caller must be checked before either is used.
    struct Context {
        Caller caller = Caller::factory;
        Res* self = nullptr;
        std::array<Handle, ownedCount>* pending = nullptr;
    };

    static int idOf(const Handle& handle) { return handle ? handle->id : noResource; }

    Handle& slot(int index) { return slots[static_cast<std::size_t>(index)]; }

    // False before the first cache is made and from the moment endCache() takes it, so actions run
    // during its end do not call into it.
    bool usable() const { return cache != nullptr && !ending; }

    Cache& ensureCache() {
        if (!cache) {
            // A cache made after endCache() gets a new generation and starts from the initial
            // limits again, not from those last set.
            ++generation;
            const auto factory = [this](const int& key) { return make(key); };
            if constexpr (retains && listens)
                cache = std::make_unique<Cache>(factory, initial, EventListener(this));
            else if constexpr (retains)
                cache = std::make_unique<Cache>(factory, initial);
            else if constexpr (listens)
                cache = std::make_unique<Cache>(factory, EventListener(this));
            else
                cache = std::make_unique<Cache>(factory);
        }
        return *cache;
    }

    // The cache goes while handles to its resources may still be held: what they do after
    // must touch nothing of it.
    void endCache() {
        if (!cache) return;
        // Taken out of the member before it is destroyed, so that a destructor or listener called
        // on the way finds no cache to use.
        std::unique_ptr<Cache> ended = std::move(cache);
        ending = true;
        ended.reset();
        ending = false;
    }

    // Sets got to the resource's number, noResource or factoryThrew. Catching here also keeps a
    // nested failure from leaving a destructor, which would end the program, or from failing an
    // outer factory. Other exceptions pass through.
    Handle ask(Cache& asked, bool ifPresent, int key, int& got) {
        try {
            Handle handle;
            if constexpr (!earlyApi) {
                handle = ifPresent ? asked.getIfPresent(key) : asked.get(key);
            } else {
                handle = asked.get(key);
            }
            got = idOf(handle);
            return handle;
        } catch (const FactoryFailure&) {
            got = factoryThrew;
            return Handle();
        }
    }

    // The place lets go of what it held only once it holds the new handle, so that whatever
    // that release sets off finds the place as it now is.
    static void store(Handle& place, Handle handle) {
        Handle before = std::move(place);
        place = std::move(handle);
        // Must stay the last step: the release may destroy the very resource that holds the place,
        // so the place cannot be touched afterwards.
        before.reset();
    }

    static bool reaches(const Res& from, const Res& target) {
        // Walks down the owned handles with a list instead of recursion. It keeps no record of
        // what it has seen, and ends because giveOwned lets no ring form; a resource with two
        // owners may be looked at twice.
        std::vector<const Res*> pending{&from};
        while (!pending.empty()) {
            const Res* const resource = pending.back();
            pending.pop_back();
            if (resource == &target) return true;
            for (const Handle& owned : resource->owned)
                if (owned) pending.push_back(owned.get());
        }
        return false;
    }

    // The factory: what it was asked to do for this key, then its mode's result.
    Handle make(int key) {
        // Checked on entry, before any nested action can make another resource of this key.
        // Resources of older caches and those being destroyed do not count, and only the first
        // breach is kept.
        for (const auto& [id, resource] : alive) {
            if (resource->key == key && resource->generation == generation && !resource->dying &&
                brokenPromise.empty())
                brokenPromise = "the factory was called for key " + std::to_string(key) + " while #" +
                                std::to_string(id) + " of that key is alive";
        }
        const Making makingKey(making, key);
        log.push_back(Event{EventKind::factory, key});
        // Gathers the handles that nested gets want owned, since the resource that will own them
        // does not exist yet.
        std::array<Handle, ownedCount> pending;
        // Asking spends the armed actions, so a nested factory call for the same key does not run
        // them again without end.
        run(arming.forFactory(key), Context{Caller::factory, nullptr, &pending});
        const FactoryMode mode = arming.factoryMode();
        if (mode != FactoryMode::normal) {
            // Let go by hand, first place first, so that any deaths are logged before the failure.
            // Left to the array's destructor, they would come after it and in reverse order.
            for (Handle& owned : pending) store(owned, Handle());
            log.push_back(Event{EventKind::factoryFailed, key, mode == FactoryMode::throws ? 1 : 0});
            if (mode == FactoryMode::throws) throw FactoryFailure();
            return Handle();
        }
        // Numbered after the nested actions: if the factory for key 1 first gets key 2 and both
        // are new, key 2 becomes #0 and key 1 becomes #1. A failed call uses no number.
        const int id = nextId++;
        auto resource = std::make_unique<Res>(*this, id, key, generation, weightOf(key), std::move(pending));
        alive.emplace(id, resource.get());
        log.push_back(Event{EventKind::made, id, key});
        return Handle(resource.release());
    }

    void destroying(Res& resource) override {
        resource.dying = true;
        log.push_back(Event{EventKind::destroyBegins, resource.id, resource.key});
        const Actions actions = std::move(resource.onDestroy);
        resource.onDestroy.clear();
        run(actions, Context{Caller::destructor, &resource, nullptr});
        // Released between the two events, so deaths nest in the log: when #1 is the last owner of
        // #0, the order is begins 1, begins 0, ends 0, ends 1.
        for (Handle& owned : resource.owned) store(owned, Handle());
        log.push_back(Event{EventKind::destroyEnds, resource.id});
        alive.erase(resource.id);
    }

    void heard(const Event& event) override {
        log.push_back(event);
        // For each event the listener sends, a is the key. The actions are spent before they run,
        // so one that causes another event for this key does not repeat them.
        run(arming.forListener(event.a), Context{Caller::listener, nullptr, nullptr});
    }

    void run(const Actions& actions, Context context) {
        for (const Action& action : actions) runOne(action, context);
    }

    void runOne(const Action& action, Context context) {
        const int kind = static_cast<int>(action.kind);
        switch (action.kind) {
            case ActionKind::get:
            case ActionKind::getIfPresent: {
                const bool ifPresent = action.kind == ActionKind::getIfPresent;
                const bool makingKey = std::find(making.begin(), making.end(), action.key) != making.end();
                // A get is skipped where no cache can be used, or where it asks for a key still
                // being made and the option set retains without reclaiming. getIfPresent is not
                // held back by a factory that is running.
                if (!usable() || (ifPresent && earlyApi) ||
                    (!ifPresent && makingKey && !traits.reclaims && traits.retains)) {
                    log.push_back(Event{EventKind::skipped, kind, action.key});
                    return;
                }
                // Without reclaiming or retention, a nested get of a key being made is still
                // asked, but its handle is let go at once whatever place was wanted, so this get
                // leaves none held when the outer factory returns.
                const Place place = !ifPresent && makingKey && !traits.reclaims ? Place::drop : action.place;
                int got = noResource;
                Handle handle = ask(*cache, ifPresent, action.key, got);
                log.push_back(Event{EventKind::nested, kind, action.key, got});
                // An empty result leaves the place alone, unlike a get of the program's own, which
                // empties its slot.
                if (handle) put(std::move(handle), place, action.index, context);
                nestedCounts();
                return;
            }
            case ActionKind::dropSlot:
                store(slot(action.index), Handle());
                nestedCounts();
                return;
            case ActionKind::releaseOwned: {
                // Brings the index into the range of owned places: 3 becomes 1.
                const auto index = static_cast<std::size_t>(action.index % ownedCount);
                // The listener owns nothing, so from there only the counts are logged.
                if (context.caller == Caller::destructor) store(context.self->owned[index], Handle());
                if (context.caller == Caller::factory) store((*context.pending)[index], Handle());
                nestedCounts();
                return;
            }
            case ActionKind::clearRetained:
                if constexpr (retains) {
                    if (!usable()) return;
                    cache->clearRetained();
                    nestedCounts();
                }
                return;
            case ActionKind::setLimits:
                if constexpr (retains && !earlyApi) {
                    if (!usable()) return;
                    cache->setRetentionLimits(action.limits);
                    nestedCounts();
                }
                return;
        }
    }

    void put(Handle handle, Place place, int index, Context context) {
        switch (place) {
            case Place::drop:
                handle.reset();
                return;
            case Place::slot:
                store(slot(index), std::move(handle));
                return;
            case Place::owned:
                // Only a factory has a resource to come that can own the handle; from a destructor
                // or the listener it is let go at once.
                if (context.caller == Caller::factory)
                    store((*context.pending)[static_cast<std::size_t>(index % ownedCount)],
                          std::move(handle));
                else
                    handle.reset();
                return;
        }
    }

    void nestedCounts() {
        // Also called after actions that need no cache, such as dropSlot, so it has to check for
        // one itself.
        if (traits.threadSafe || !usable()) return;
        log.push_back(Event{EventKind::count, cache->count()});
        if constexpr (retains)
            log.push_back(Event{EventKind::retained, static_cast<int>(cache->retainedCount())});
    }

    const Traits traits;
    const registry::RetentionLimits initial;
    // Declared before the cache, so that they outlive it: its end releases handles into them.
    std::map<int, Res*> alive;
    std::array<Handle, slotCount> slots;
    Arming arming;
    std::vector<int> making;
    Log log;
    // Not reset when a cache ends, so a number means one resource for the whole run.
    int nextId = 0;
    int generation = 0;
    bool ending = false;
    std::string brokenPromise;
    std::unique_ptr<Cache> cache;
};

}  // namespace fuzz

#endif  // TESTS_FUZZ_REALCACHE_HPP
