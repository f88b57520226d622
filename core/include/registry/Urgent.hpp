// Urgent: the executor of an asynchronous get that must not wait behind another executor's
// queue (a frame loop's, behind a busy pool's). Not a priority: nothing is reordered.
//
// A get given urgent(executor) that joins a load still queued on another executor hands that
// load to its own executor as well; whichever executor reaches it first runs it, once, and
// the other's copy then does nothing. A load under way, or a get that reserves its key
// itself, goes on as without it. Single flight is unchanged: one load per key.
#ifndef REGISTRY_URGENT_HPP
#define REGISTRY_URGENT_HPP

#include <utility>

namespace registry {

template <class Executor>
class Urgent {
public:
    explicit Urgent(Executor wrapped) : own(std::move(wrapped)) {}
    Executor& executor() noexcept { return own; }
    const Executor& executor() const noexcept { return own; }

private:
    Executor own;
};

// getAsync(key, urgent(executor)), or getAllAsync(keys, bulk, urgent(executor)).
template <class Executor>
Urgent<Executor> urgent(Executor executor) {
    return Urgent<Executor>(std::move(executor));
}

}  // namespace registry

#endif  // REGISTRY_URGENT_HPP
