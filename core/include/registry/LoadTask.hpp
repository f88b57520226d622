// LoadTask: a piece of an asynchronous get that the caller's executor runs: the load that
// makes a key's resource, or a waiter looking at its key again. Not a general task type.
//
// Copyable, so that any queue of std::function<void()> takes it; it runs once, whichever copy
// is called first, and later calls do nothing. Dropping every copy unrun ends the work it
// stood for: its waiters fail with LoadNotRun (executorDropped), and the key is given back.
#ifndef REGISTRY_LOADTASK_HPP
#define REGISTRY_LOADTASK_HPP

#include <atomic>
#include <memory>
#include <utility>

namespace registry {

namespace detail {

// Header-only: see LoadNotRun.hpp on the vtable's home.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wweak-vtables"
#endif

// The work behind a LoadTask. Whoever derives from it calls claimUnrun() in its destructor,
// to end the work that nobody ran.
class TaskWork {
public:
    virtual ~TaskWork() = default;
    TaskWork(const TaskWork&) = delete;
    TaskWork& operator=(const TaskWork&) = delete;

    // Runs the work, unless some call did already.
    void runOnce() noexcept {
        if (!started.exchange(true, std::memory_order_acq_rel)) run();
    }

protected:
    TaskWork() = default;
    // Marks the work as done without running it, for its owner to end it otherwise.
    bool claimUnrun() noexcept { return !started.exchange(true, std::memory_order_acq_rel); }

private:
    virtual void run() noexcept = 0;
    std::atomic<bool> started{false};
};

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // namespace detail

class LoadTask {
public:
    explicit LoadTask(std::shared_ptr<detail::TaskWork> given) noexcept : work(std::move(given)) {}

    // Cannot throw: what the work meets on its way reaches its waiters.
    void operator()() const noexcept {
        if (work) work->runOnce();
    }

private:
    std::shared_ptr<detail::TaskWork> work;
};

}  // namespace registry

#endif  // REGISTRY_LOADTASK_HPP
