/*
 * Has several threads request one key together, while the main thread checks that they got the
 * same font and counts what is loaded. Three meeting points order the run: the requests start
 * together, results are read once all are stored, and the threads keep their handles until told to
 * go.
 */
#include "ThreadSafeFonts.hpp"

#include <condition_variable>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadSafeFontRegistry.hpp"

namespace fonts {

namespace {

constexpr int threadCount = 4;

// Holds every thread at one point until all have reached it.
class Rendezvous {
public:
    // Good for one use with exactly `count` arrivals, since `waiting` is never reset.
    explicit Rendezvous(int count) : waiting(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (--waiting == 0) everyone.notify_all();
        // The predicate lets the last arrival straight through and ignores spurious wake-ups.
        everyone.wait(lock, [this] { return waiting == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable everyone;
    int waiting;
};

}  // namespace

void showThreadSafeFonts() {
    std::cout << "== " << threadCount << " threads, the thread-safe cache\n";
    ThreadSafeFontRegistry registry;
    std::vector<ThreadSafeFontRegistry::Handle> got(threadCount);
    Rendezvous start(threadCount);
    // The main thread arrives too, hence 4 + 1 = 5.
    Rendezvous allHold(threadCount + 1);
    Rendezvous mayLetGo(threadCount + 1);

    std::cout << threadCount << " threads ask for Mono 10pt at once\n";
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < got.size(); ++index) {
        threads.emplace_back([&, index] {
            start.arriveAndWait();
            ThreadSafeFontRegistry::Handle mine = registry.get({"Mono", 10});
            // Each thread writes only its own element, and the main thread reads them after
            // `allHold`.
            got[index] = mine;
            allHold.arriveAndWait();
            mayLetGo.arriveAndWait();
        });
    }
    allHold.arriveAndWait();
    bool oneFont = true;
    for (const auto& handle : got) oneFont = oneFont && handle == got.front();
    std::cout << "they share one font: " << (oneFont ? "yes" : "no") << '\n';
    std::cout << "fonts loaded: " << registry.loaded() << '\n';

    std::cout << "every thread lets go\n";
    // Each thread's `mine` still holds the font, so it outlives this; after the joins the count is
    // 0.
    got.clear();
    mayLetGo.arriveAndWait();
    for (std::thread& thread : threads) thread.join();
    std::cout << "fonts loaded: " << registry.loaded() << '\n';
}

}  // namespace fonts
