// SingleThreadCheck: catches, in debug builds, two threads inside one single-threaded cache
// at once, and stops the program with a message that names the mistake. It does not make
// the cache thread-safe, and it sees only uses that overlap: a cache handed from one thread
// to another with proper synchronisation in between is fine.
//
// Its member is there in release builds too, so that a cache has one layout whether NDEBUG
// is defined or not; only the checking goes.
#ifndef REGISTRY_DETAIL_SINGLETHREADCHECK_HPP
#define REGISTRY_DETAIL_SINGLETHREADCHECK_HPP

#include <atomic>
#include <thread>

#include <boost/assert.hpp>

namespace registry::detail {

class SingleThreadCheck {
public:
    // One use of the cache: a get (with its factory), a count, a release. Uses nest on one
    // thread: a factory or a resource's destructor may use the cache again.
    class Scope {
    public:
        explicit Scope(const SingleThreadCheck& check) : owner(check) { owner.enter(); }
        ~Scope() { owner.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const SingleThreadCheck& owner;
    };

    SingleThreadCheck() = default;
    SingleThreadCheck(const SingleThreadCheck&) = delete;
    SingleThreadCheck& operator=(const SingleThreadCheck&) = delete;
    ~SingleThreadCheck() = default;

private:
    void enter() const {
#ifndef NDEBUG
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id idle;
        const bool first = user.compare_exchange_strong(idle, self, std::memory_order_acquire);
        BOOST_ASSERT_MSG(first || idle == self,
                         "registry::RessourceCache: two threads use a single-threaded cache at once; a cache "
                         "shared between threads needs registry::ConcurrentHashedIndex, or "
                         "registry::StripedHashedIndex where userspace RCU is missing");
        static_cast<void>(first);
        ++depth;
#endif
    }

    void leave() const {
#ifndef NDEBUG
        if (--depth == 0) user.store(std::thread::id(), std::memory_order_release);
#endif
    }

    // The thread inside the cache, or no thread. Only that thread touches depth. Unused
    // where NDEBUG is defined, but kept for the layout.
    [[maybe_unused]] mutable std::atomic<std::thread::id> user{};
    [[maybe_unused]] mutable int depth = 0;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_SINGLETHREADCHECK_HPP
