// BusyKey: what a claim does when another thread is making or destroying its key's
// resource: waits for that to end (a get), or gives up at once and finds nothing (a
// getIfPresent); and WaitNotice, whom it tells as it starts to wait, so that a wait is counted
// while it lasts. A single-threaded store never meets another thread's work, and ignores both.
#ifndef REGISTRY_DETAIL_BUSYKEY_HPP
#define REGISTRY_DETAIL_BUSYKEY_HPP

namespace registry::detail {

enum class BusyKey { wait, giveUp };

struct WaitNotice {
    void operator()() const {
        if (notify != nullptr) notify(told);
    }

    void (*notify)(void* told) = nullptr;
    void* told = nullptr;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_BUSYKEY_HPP
