// What the retention tests share, over every option set: resources that say when they are
// made and destroyed and what they weigh, a listener that writes down what it hears, and
// the typed fixture whose caches retain them. The tests are spread over several files by
// theme, each instantiated for every set, so that the compilers and clang-tidy take them
// side by side; they keep one suite, RetentionTest, so this fixture is defined once here.
// Its own namespace keeps these names apart from the other tests' own Probe and the like,
// which the same program links.
#ifndef TESTS_SUPPORT_RETENTIONPROBES_HPP
#define TESTS_SUPPORT_RETENTIONPROBES_HPP

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <registry/CountStatistics.hpp>
#include <registry/LeastRecentlyReleased.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "support/CacheOptions.hpp"

namespace retention {

// What the listener heard and what the resources saw, shared by every cache of a test.
struct Journal {
    void write(const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> read() {
        const std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    int alive = 0;
    std::thread::id lastDestroyer;
};

struct Probe {
    Probe(Journal& journal, std::string key, std::size_t weight)
        : journal(journal), key(std::move(key)), weight(weight) {
        ++journal.alive;
    }
    ~Probe() {
        --journal.alive;
        journal.lastDestroyer = std::this_thread::get_id();
        journal.write("destroyed " + key);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    Journal& journal;
    const std::string key;
    const std::size_t weight;
};

struct ProbeWeight {
    std::size_t operator()(const Probe& probe) const noexcept { return probe.weight; }
};

struct JournalListener {
    JournalListener() = default;
    explicit JournalListener(Journal& journal) : journal(&journal) {}
    void created(const std::string& key) { journal->write("created " + key); }
    void died(const std::string& key) { journal->write("died " + key); }
    void evicted(const std::string& key) { journal->write("evicted " + key); }
    Journal* journal = nullptr;
};

template <class Set, class Eviction = registry::LeastRecentlyReleased>
using Retaining = Extended<Set, registry::RetainReleased<Eviction, ProbeWeight>, registry::CountStatistics,
                           JournalListener>;

template <class Set>
class RetentionTest : public SettledTest<Set> {
protected:
    using Options = Retaining<Set>;
    using Cache = typename Options::template Cache<std::string, Probe>;
    using Handle = HandleOf<Set, Probe>;

    // Resources weigh as many units as their key has characters.
    std::unique_ptr<Cache> makeCache(registry::RetentionLimits limits) {
        return std::make_unique<Cache>(
            [this](const std::string& key) { return Handle(new Probe(journal, key, key.size())); }, limits,
            JournalListener(journal));
    }

    // Gets each key in turn and lets it go at once.
    template <class AnyCache>
    static void useOnce(AnyCache& cache, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) cache.get(key).reset();
    }

    Journal journal;
};

}  // namespace retention

#endif  // TESTS_SUPPORT_RETENTIONPROBES_HPP
