// The cache benchmark: every case of every part, in passes of Google Benchmark, then the
// summary tables, whose ratios come from the medians of this same run, then the heap
// tables. Exits non-zero if a reclaiming cache does not give its heap back.
//
// Besides Google Benchmark's flags:
//   --passes=N         runs every case N times (1 unless told), once per pass, each pass in
//                      an order of its own: a burst of load from the machine's other users
//                      then spoils one run of several cases, not every run of one, and the
//                      median drops it;
//   --reclaimed_keys=N how many distinct keys the reclamation check makes and releases
//                      (1000000 unless told).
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
    std::size_t value;
};

// Takes the flags out of the arguments, leaving Google Benchmark's. False if one of them
// is not a positive count.
bool takeFlags(int& argc, char** argv, std::initializer_list<Flag*> flags) {
    bool wellFormed = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        bool taken = false;
        for (Flag* flag : flags) {
            const std::size_t length = std::strlen(flag->prefix);
            if (argument.compare(0, length, flag->prefix) != 0) continue;
            char* end = nullptr;
            flag->value = std::strtoul(argument.c_str() + length, &end, 10);
            if (end == argument.c_str() + length || *end != '\0' || flag->value == 0) {
                std::cerr << flag->prefix << "N wants a positive count\n";
                wellFormed = false;
            }
            taken = true;
        }
        if (!taken) argv[kept++] = argv[i];
    }
    argc = kept;
    return wellFormed;
}

}  // namespace

int main(int argc, char** argv) {
    Flag passes{"--passes=", 1};
    Flag reclaimedKeys{"--reclaimed_keys=", 1000000};
    if (!takeFlags(argc, argv, {&passes, &reclaimedKeys})) return 1;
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
    registerRetention();
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    const std::size_t cases = selectedCases();
    Results results(static_cast<int>(passes.value), cases);
    for (std::size_t pass = 1; cases > 0 && pass <= passes.value; ++pass) {
        results.startPass(static_cast<int>(pass));
        benchmark::RunSpecifiedBenchmarks(&results);
    }
    benchmark::Shutdown();
    std::printf("Every figure of the time tables is the median of %zu runs of its case.\n",
                results.runsPerCase());
    printHits(results);
    printMisses(results);
    printThreads(results);
    printRetention(results);
    return printMemory(reclaimedKeys.value) ? 0 : 1;
}
