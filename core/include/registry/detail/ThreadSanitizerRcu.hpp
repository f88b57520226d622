// What the thread sanitizer is told of userspace RCU's ordering, which it cannot see: each
// read section's end is a release, and the end of a grace period an acquire, of one marker
// shared by every thread-safe cache. Without the sanitizer, both are nothing.
#ifndef REGISTRY_DETAIL_THREADSANITIZERRCU_HPP
#define REGISTRY_DETAIL_THREADSANITIZERRCU_HPP

#if defined(__SANITIZE_THREAD__)
#define REGISTRY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REGISTRY_THREAD_SANITIZER 1
#endif
#endif
#ifdef REGISTRY_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace registry::detail {

#ifdef REGISTRY_THREAD_SANITIZER
inline char gracePeriodMarker = 0;
#endif

// At the end of a read section, and before asking for a grace period: what this thread did
// comes before whatever follows the grace period.
inline void tellSanitizerSectionEnds() {
#ifdef REGISTRY_THREAD_SANITIZER
    __tsan_release(&gracePeriodMarker);
#endif
}

// When a grace period is over: every section that began before it has ended.
inline void tellSanitizerGracePeriodOver() {
#ifdef REGISTRY_THREAD_SANITIZER
    __tsan_acquire(&gracePeriodMarker);
#endif
}

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_THREADSANITIZERRCU_HPP
