// The cache benchmark: every case of every part, in passes of Google Benchmark, then the
// summary tables, whose ratios come from the medians of this same run, then the heap
// tables. Exits non-zero if a case failed (a case that checks what the cache gave it), or if
// a reclaiming cache does not give its heap back.
//
// Besides Google Benchmark's flags:
//   --passes=N         runs every case N times (1 unless told), once per pass, each pass in
//                      an order of its own: a burst of load from the machine's other users
//                      then spoils one run of several cases, not every run of one, and the
//                      median drops it;
//   --reclaimed_keys=N how many distinct keys the reclamation check makes and releases
//                      (1000000 unless told);
//   --replayed_requests=N how many requests the retention's hit-ratio table replays for each
//                      policy and size (200000 unless told);
//   --chart_data=DIR   also writes the medians behind each table that has a chart into DIR,
//                      one .tsv file per chart, for scripts/draw-charts.sh (see ChartData.hpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"

namespace {

struct Flag {
    const char* prefix;
    std::string text;  // what follows the prefix, as given
    bool given = false;
};

// Takes the flags out of the arguments, leaving Google Benchmark's.
void takeFlags(int& argc, char** argv, std::initializer_list<Flag*> flags) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        bool taken = false;
        for (Flag* flag : flags) {
            const std::size_t length = std::strlen(flag->prefix);
            if (argument.compare(0, length, flag->prefix) != 0) continue;
            flag->text = argument.substr(length);
            flag->given = true;
            taken = true;
        }
        if (!taken) argv[kept++] = argv[i];
    }
    argc = kept;
}

// The flag's positive count, or `otherwise` if it was not given. False if it is not one.
bool countOf(const Flag& flag, std::size_t otherwise, std::size_t& count) {
    count = otherwise;
    if (!flag.given) return true;
    char* end = nullptr;
    count = std::strtoul(flag.text.c_str(), &end, 10);
    if (end == flag.text.c_str() || *end != '\0' || count == 0) {
        std::cerr << flag.prefix << "N wants a positive count\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Flag passesFlag{"--passes=", {}};
    Flag reclaimedKeysFlag{"--reclaimed_keys=", {}};
    Flag replayedRequestsFlag{"--replayed_requests=", {}};
    Flag chartDataFlag{"--chart_data=", {}};
    takeFlags(argc, argv, {&passesFlag, &reclaimedKeysFlag, &replayedRequestsFlag, &chartDataFlag});
    std::size_t passes = 0;
    std::size_t reclaimedKeys = 0;
    std::size_t replayedRequests = 0;
    const bool passesWellFormed = countOf(passesFlag, 1, passes);
    const bool requestsWellFormed = countOf(replayedRequestsFlag, 200000, replayedRequests);
    if (!countOf(reclaimedKeysFlag, 1000000, reclaimedKeys) || !passesWellFormed || !requestsWellFormed)
        return 1;
    if (chartDataFlag.given && chartDataFlag.text.empty()) {
        std::cerr << chartDataFlag.prefix << "DIR wants a folder\n";
        return 1;
    }
    const ChartData charts(chartDataFlag.text);
    // Google Benchmark shuffles the cases of a pass only when told to; told first, so that an
    // explicit --benchmark_enable_random_interleaving=false can still keep them in order.
    std::vector<char*> arguments(argv, argv + argc);
    char shuffle[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, shuffle);
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    registerHits();
    registerMisses();
    registerThreads();
    registerChurn();
    registerRetention();
    registerAsync();
    registerInlineReads();
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    const std::size_t cases = selectedCases();
    Results results(static_cast<int>(passes), cases);
    for (std::size_t pass = 1; cases > 0 && pass <= passes; ++pass) {
        results.startPass(static_cast<int>(pass));
        benchmark::RunSpecifiedBenchmarks(&results);
    }
    dropKeptSetUp();
    benchmark::Shutdown();
    std::printf("Every figure of the time tables is the median of %zu runs of its case.\n",
                results.runsPerCase());
    const bool hitsCharted = printHits(results, charts);
    printMisses(results);
    const bool threadsCharted = printThreads(results, charts);
    const bool churnCharted = printChurn(results, charts);
    const bool retentionCharted = printRetention(results, charts, replayedRequests);
    printAsync(results);
    const bool reclaimed = printMemory(reclaimedKeys);
    for (const std::string& failure : results.failures()) std::cerr << "failed: " << failure << "\n";
    const bool charted = hitsCharted && threadsCharted && churnCharted && retentionCharted;
    return reclaimed && charted && results.failures().empty() ? 0 : 1;
}
