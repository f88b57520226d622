// EntryReclaimer: the deleter of every handle that a thread-safe store publishes, which sees
// the resource's last release and takes its entry out of the table (see KeyClaim). Not for the
// single-threaded stores, whose expired entries are found by the next get instead.
//
// The table is reached through a weak reference, so a resource that outlives its cache finds
// the table gone and touches nothing of it. An empty Release takes no room in the control
// block that every resource has.
#ifndef REGISTRY_DETAIL_ENTRYRECLAIMER_HPP
#define REGISTRY_DETAIL_ENTRYRECLAIMER_HPP

#include <memory>
#include <utility>

#include <boost/core/empty_value.hpp>

#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/VisitRecords.hpp"

namespace registry::detail {

template <class Table, class Release>
class EntryReclaimer : private boost::empty_value<Release> {
public:
    using Handle = typename Table::Handle;
    using Entry = typename Table::Entry;

    EntryReclaimer(const std::shared_ptr<Table>& owner, Entry* entry, Handle resource, Release release)
        : boost::empty_value<Release>(boost::empty_init_t(), release),
          table(owner),
          reclaimed(entry),
          released(std::move(resource)) {}

    // Marks the entry dying, lets the resource leave its key (it dies or is retained) with no
    // lock held, removes the entry, and only then lets go of the rest of the handle (see
    // PlainRelease). Also runs, with the entry never published, if wrapping the resource fails.
    void operator()(typename Handle::element_type* /*released*/) {
        const std::shared_ptr<Table> alive = table.lock();
        const bool dying = alive && alive->beginDeath(reclaimed);
        // A visit under way on another thread keeps the resource until it returns.
        if constexpr (Table::visits) {
            if (dying) VisitRecords::awaitVisitsOf(reclaimed);
        }
        this->get().leaveKey(released);
        if (dying) alive->remove(reclaimed, KeyOutcome<Handle>::lookAgain());
        released.reset();
    }

private:
    std::weak_ptr<Table> table;
    Entry* reclaimed;
    Handle released;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ENTRYRECLAIMER_HPP
