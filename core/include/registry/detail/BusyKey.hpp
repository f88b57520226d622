// BusyKey: what a claim does when another thread is making or destroying its key's
// resource: waits for that to end (a get), or gives up at once and finds nothing (a
// getIfPresent). A single-threaded store never meets another thread's work, and ignores it.
#ifndef REGISTRY_DETAIL_BUSYKEY_HPP
#define REGISTRY_DETAIL_BUSYKEY_HPP

namespace registry::detail {

enum class BusyKey { wait, giveUp };

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_BUSYKEY_HPP
