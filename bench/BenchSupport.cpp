#include "bench/BenchSupport.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <new>
#include <ostream>
#include <random>
#include <sstream>

// Heap use, counted for the memory tables, and only while they run: the timed cases would
// otherwise pay two increments of shared counters on every allocation, which many threads
// that miss and release at once contend for. Each block carries, in a header of its own,
// its size plus one if it was counted and zero if not, so that a delete that is not told
// the size (clang's default) counts off exactly what was counted. Every block has the
// header, counted or not, so that the timed cases and the tables see the same sizes. The
// counters are atomic since entries of the thread-safe cache may be freed on liburcu's
// call_rcu thread.
namespace {
constexpr std::size_t blockHeader = alignof(std::max_align_t);
std::atomic<bool> heapCounted{false};
std::atomic<std::size_t> heapBytes{0};
std::atomic<std::size_t> heapBlocks{0};
}  // namespace

HeapUse heapInUse() {
    return {heapBytes.load(std::memory_order_relaxed), heapBlocks.load(std::memory_order_relaxed)};
}

void countHeapFromNowOn() {
    heapCounted.store(true, std::memory_order_relaxed);
}

namespace {
// The header is as large as the block's alignment, malloc's or more, so that the block
// stays aligned.
std::size_t headerFor(std::size_t alignment) {
    return std::max(alignment, blockHeader);
}

void* allocateCounted(std::size_t size, std::size_t alignment) {
    const std::size_t header = headerFor(alignment);
    void* const raw =
        alignment > blockHeader
            ? std::aligned_alloc(alignment, (header + size + alignment - 1) / alignment * alignment)
            : std::malloc(header + size);
    if (raw == nullptr) throw std::bad_alloc();
    const bool counted = heapCounted.load(std::memory_order_relaxed);
    const std::size_t mark = counted ? size + 1 : 0;
    std::memcpy(raw, &mark, sizeof mark);
    if (counted) {
        heapBytes.fetch_add(size, std::memory_order_relaxed);
        heapBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return static_cast<unsigned char*>(raw) + header;
}

void releaseCounted(void* block, std::size_t alignment) noexcept {
    if (block == nullptr) return;
    void* const raw = static_cast<unsigned char*>(block) - headerFor(alignment);
    std::size_t mark = 0;
    std::memcpy(&mark, raw, sizeof mark);
    if (mark != 0) {
        heapBytes.fetch_sub(mark - 1, std::memory_order_relaxed);
        heapBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(raw);
}
}  // namespace

void* operator new(std::size_t size) {
    return allocateCounted(size, blockHeader);
}
void operator delete(void* block) noexcept {
    releaseCounted(block, blockHeader);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
    releaseCounted(block, blockHeader);
}
// The over-aligned forms, which the thread-safe cache uses for each resource's counts.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateCounted(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    releaseCounted(block, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::size_t /*size*/, std::align_val_t alignment) noexcept {
    releaseCounted(block, static_cast<std::size_t>(alignment));
}

namespace {
const char* const families[] = {"car", "tree", "spaceship", "house"};
constexpr std::size_t familyCount = sizeof families / sizeof families[0];
}  // namespace

template <>
ImageKey makeKey<ImageKey>(std::size_t i) {
    return {families[i % familyCount], static_cast<int>(i / familyCount)};
}
template <>
ImageListKey makeKey<ImageListKey>(std::size_t i) {
    const int first = static_cast<int>(i / familyCount);
    return ImageListKey(families[i % familyCount], {first, first + 1, first + 2, first + 3, first + 4});
}

std::vector<std::size_t> lookupOrder(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // A fixed seed on purpose: every run looks the keys up in the same order.
    std::shuffle(order.begin(), order.end(), std::mt19937(20261222));  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    return order;
}

namespace {
std::vector<double> zipfCumulative(std::size_t count, double exponent) {
    std::vector<double> cumulative(count);
    double sum = 0;
    for (std::size_t rank = 0; rank < count; ++rank) {
        sum += 1.0 / std::pow(static_cast<double>(rank + 1), exponent);
        cumulative[rank] = sum;
    }
    return cumulative;
}
}  // namespace

ZipfLaw::ZipfLaw(std::size_t count, double exponent, std::mt19937::result_type seed)
    : cumulative(zipfCumulative(count, exponent)), random(seed), uniform(0, cumulative.back()) {}

std::size_t ZipfLaw::next() {
    const auto rank = static_cast<std::size_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random)) - cumulative.begin());
    // A draw rounded up to the total would fall past the last rank.
    return std::min(rank, cumulative.size() - 1);
}

const long entryCounts[3] = {16, 1024, 65536};

void registerPerCount(const char* keyName, std::initializer_list<NamedCase> cases) {
    for (const NamedCase& named : cases) {
        auto* benchmark =
            benchmark::RegisterBenchmark((std::string(named.name) + "/" + keyName).c_str(), named.function);
        for (const long count : entryCounts) benchmark->Arg(count);
    }
}

benchmark::internal::Benchmark* registerCase(const std::string& name, void (*function)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name.c_str(), function);
}

KeptSetUp& keptSetUp() {
    static KeptSetUp kept;
    return kept;
}

void dropKeptSetUp() {
    KeptSetUp& kept = keptSetUp();
    kept.kind = nullptr;
    kept.setUp.reset();
}

Results::Results(int passes, std::size_t cases) : passes(passes), cases(cases) {}

bool Results::ReportContext(const Context& context) {
    // Each pass opens with the context; the machine does not change between them.
    if (!contextShown) PrintBasicContext(&GetErrorStream(), context);
    contextShown = true;
    return true;
}

namespace {

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string minutesAndSeconds(double seconds) {
    const long whole = std::lround(seconds);
    std::ostringstream text;
    text << whole / 60 << ':' << std::setw(2) << std::setfill('0') << whole % 60;
    return text.str();
}

}  // namespace

void Results::ReportRuns(const std::vector<Run>& runs) {
    // One case's runs of this pass: its repetitions, if Google Benchmark was asked for some,
    // then their aggregates, which are left out since the median is taken over every pass.
    std::vector<double> times;
    std::string name;
    std::string error;
    for (const Run& run : runs) {
        if (run.run_type != Run::RT_Iteration) continue;
        // A pooled case's fixed iteration count is no part of its name in the tables.
        benchmark::BenchmarkName runName = run.run_name;
        runName.iterations.clear();
        name = runName.str();
        if (run.error_occurred) {
            error = run.error_message;
            continue;
        }
        times.push_back(run.GetAdjustedRealTime());
        for (const auto& counted : run.counters)
            counters[name][counted.first].push_back(counted.second.value);
    }
    if (name.empty()) return;
    if (!error.empty()) failed.push_back(name + ": " + error);
    std::vector<double>& all = nanoseconds[name];
    all.insert(all.end(), times.begin(), times.end());

    ++done;
    const std::size_t total = cases * static_cast<std::size_t>(passes);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The order is shuffled, so the cases done so far are a fair sample of what is left.
    const double left =
        done < total ? elapsed / static_cast<double>(done) * static_cast<double>(total - done) : 0;
    std::ostream& out = GetErrorStream();
    out << "[pass " << currentPass << "/" << passes << ", case " << done - (currentPass - 1) * cases << "/"
        << cases << ", " << minutesAndSeconds(elapsed) << " gone, about " << minutesAndSeconds(left)
        << " to go] " << partOf(name) << ": " << name << ": ";
    if (!error.empty()) {
        out << "failed: " << error << "\n";
    } else if (times.empty()) {
        out << "no time\n";
    } else {
        std::ostringstream figure;
        figure << std::fixed << std::setprecision(1) << medianOf(times) << " ns\n";
        out << figure.str();
    }
}

double Results::time(const std::string& name) const {
    const auto found = nanoseconds.find(name);
    return found == nanoseconds.end() || found->second.empty() ? 0.0 : medianOf(found->second);
}

double Results::counter(const std::string& name, const std::string& counterName) const {
    const auto found = counters.find(name);
    if (found == counters.end()) return 0.0;
    const auto values = found->second.find(counterName);
    return values == found->second.end() || values->second.empty() ? 0.0 : medianOf(values->second);
}

std::size_t Results::runsPerCase() const {
    std::size_t most = 0;
    for (const auto& entry : nanoseconds) most = std::max(most, entry.second.size());
    return most;
}

namespace {

// Runs nothing: Google Benchmark starts no case once the context is refused, and still
// says how many it had selected.
class Refusing : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& /*context*/) override { return false; }
    void ReportRuns(const std::vector<Run>& /*runs*/) override {}
};

}  // namespace

std::size_t selectedCases() {
    Refusing refusing;
    return benchmark::RunSpecifiedBenchmarks(&refusing);
}

const char* partOf(const std::string& caseName) {
    const auto startsWith = [&](const char* prefix) { return caseName.rfind(prefix, 0) == 0; };
    if (startsWith("hit-") || startsWith("floor-")) return "hits on one thread";
    if (startsWith("threads-")) return "hits from several threads";
    if (startsWith("churn-")) return "misses and releases from several threads";
    if (startsWith("churn1-")) return "misses and releases from one thread";
    if (startsWith("miss-") || startsWith("release-") || startsWith("count-")) return "misses and releases";
    if (startsWith("retention-")) return "retention and statistics";
    if (startsWith("async-")) return "asynchronous and batch gets";
    return "other";
}

double ratio(double a, double b) {
    return a > 0 && b > 0 ? a / b : 0.0;
}
