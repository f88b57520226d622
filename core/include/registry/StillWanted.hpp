// stillWanted: what a factory may ask while it runs, to stop early when nobody will take what
// it makes. Not a cancellation: the cache never interrupts a factory, and a factory that
// never asks runs to its end.
//
// In a load of an asynchronous get it is false once every asynchronous waiter of the load has
// given up; anywhere else (a get's own factory, whose caller waits) it is true. A factory that
// stops on false returns an empty handle: nothing is cached, and a get that joined the load
// meanwhile (which cannot give up) looks again and makes the resource itself.
#ifndef REGISTRY_STILLWANTED_HPP
#define REGISTRY_STILLWANTED_HPP

namespace registry {

namespace detail {

// The load that this thread runs, if it runs one: what to ask it, and the load asked; no
// question for a blocking get's making, whose caller waits.
struct RunningLoad {
    bool (*wanted)(void* load) noexcept;
    void* load;
};

inline thread_local const RunningLoad* runningLoad = nullptr;

// Names the load that this thread runs, for as long as it lives; a factory that runs another
// get's making inline, of this cache or another, gets that one's answer, then this one's again.
class RunningLoadScope {
public:
    explicit RunningLoadScope(bool (*wanted)(void* load) noexcept, void* load) noexcept
        : previous(runningLoad), own{wanted, load} {
        runningLoad = &own;
    }
    // A blocking get's making: wanted throughout, whatever load this thread runs around it.
    RunningLoadScope() noexcept : RunningLoadScope(nullptr, nullptr) {}
    ~RunningLoadScope() { runningLoad = previous; }
    RunningLoadScope(const RunningLoadScope&) = delete;
    RunningLoadScope& operator=(const RunningLoadScope&) = delete;

private:
    const RunningLoad* const previous;
    const RunningLoad own;
};

}  // namespace detail

inline bool stillWanted() noexcept {
    const detail::RunningLoad* const running = detail::runningLoad;
    return running == nullptr || running->wanted == nullptr || running->wanted(running->load);
}

}  // namespace registry

#endif  // REGISTRY_STILLWANTED_HPP
