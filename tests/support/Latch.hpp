// Latch: a count that threads take down to zero once, and that others wait on; what
// std::latch does in C++20. Tests wait with a limit, so that a promise broken by the code
// under test fails the test instead of hanging it; no test sleeps to let a thread get on.
#ifndef TESTS_SUPPORT_LATCH_HPP
#define TESTS_SUPPORT_LATCH_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>

class Latch {
public:
    explicit Latch(long count) : remaining(count) {}

    void countDown() {
        const std::lock_guard<std::mutex> lock(mutex);
        if (remaining > 0 && --remaining == 0) reached.notify_all();
    }

    // False if the count was still above zero when the limit ran out.
    bool waitFor(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return reached.wait_for(lock, limit, [this] { return remaining == 0; });
    }

    bool isOpen() {
        const std::lock_guard<std::mutex> lock(mutex);
        return remaining == 0;
    }

private:
    std::mutex mutex;
    std::condition_variable reached;
    long remaining;
};

#endif  // TESTS_SUPPORT_LATCH_HPP
