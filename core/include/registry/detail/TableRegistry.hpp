// TableRegistry: every live table of the thread-safe caches, so that waitForDroppedEntries()
// can reach the dropped entries that each one holds back. Not a general registry of objects.
//
// A table registers once it is owned by a shared pointer, and leaves the registry in its
// destructor. The registry holds it weakly: a table reached through it is kept alive only as
// long as it is being flushed, by whoever flushes it.
#ifndef REGISTRY_DETAIL_TABLEREGISTRY_HPP
#define REGISTRY_DETAIL_TABLEREGISTRY_HPP

#include <memory>
#include <mutex>
#include <vector>

namespace registry::detail {

class TableRegistry {
public:
    // A table as the registry knows it: linked into the registry's list while it lives, with
    // the table's own function that hands over its dropped entries (a function pointer, not a
    // virtual function: a header-only class would emit its vtable in every translation unit).
    class Member {
    public:
        explicit Member(void (*handOverFunction)(Member&)) : handOver(handOverFunction) {}
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    protected:
        // The last owner of a table is never the registry, which holds it weakly.
        ~Member() { TableRegistry::leave(*this); }

    private:
        friend class TableRegistry;
        // Hands every dropped entry that the table holds back to liburcu's call_rcu thread,
        // after a grace period. Called with no lock of the registry held.
        void (*const handOver)(Member&);
        std::weak_ptr<Member> self;
        Member* previousMember = nullptr;
        Member* nextMember = nullptr;
    };

    // Copies the weak reference: if that throws, the table is not registered.
    static void join(const std::shared_ptr<Member>& member) {
        const std::lock_guard<std::mutex> lock(state().mutex);
        member->self = member;
        member->nextMember = state().first;
        if (member->nextMember != nullptr) member->nextMember->previousMember = member.get();
        state().first = member.get();
    }

    // Hands over the dropped entries of every table alive when it was called. The tables are
    // kept alive meanwhile, outside the registry's lock, so that a table ending on another
    // thread, or one begun by a key's destructor, never waits for this. Throws std::bad_alloc
    // if the list of tables cannot be allocated, with nothing handed over.
    // A table whose cache ends meanwhile ends here, when the last of these goes.
    static void handOverAll() {
        std::vector<std::shared_ptr<Member>> alive;
        // Declared before the lock: if the list cannot grow, the table this holds may be one
        // whose cache has ended, and its end, which leaves the registry, comes after the lock.
        std::shared_ptr<Member> held;
        {
            const std::lock_guard<std::mutex> lock(state().mutex);
            for (Member* member = state().first; member != nullptr; member = member->nextMember) {
                held = member->self.lock();
                if (held) alive.push_back(std::move(held));
            }
        }
        for (const std::shared_ptr<Member>& member : alive) member->handOver(*member);
    }

private:
    struct State {
        std::mutex mutex;
        Member* first = nullptr;
    };

    // Never destroyed, so that a table ending as the program exits still finds it.
    static State& state() {
        static auto* const registry = new State;
        return *registry;
    }

    static void leave(Member& member) {
        const std::lock_guard<std::mutex> lock(state().mutex);
        if (member.previousMember != nullptr)
            member.previousMember->nextMember = member.nextMember;
        else if (state().first == &member)
            state().first = member.nextMember;
        if (member.nextMember != nullptr) member.nextMember->previousMember = member.previousMember;
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_TABLEREGISTRY_HPP
