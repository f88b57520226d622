// The cache benchmark: every case of every part in one run of Google Benchmark, then the
// summary tables, whose ratios come from the medians of this same run, then the heap
// tables. Exits non-zero if a reclaiming cache does not give its heap back.
//
// Besides Google Benchmark's flags: --reclaimed_keys=N, how many distinct keys the
// reclamation check makes and releases (1000000 unless told).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "bench/BenchSupport.hpp"

namespace {

constexpr const char* reclaimedKeysFlag = "--reclaimed_keys=";

// Takes the flag out of the arguments, leaving Google Benchmark's; 0 if it is malformed.
std::size_t takeReclaimedKeys(int& argc, char** argv) {
    std::size_t count = 1000000;
    int kept = 1;
    const std::size_t length = std::strlen(reclaimedKeysFlag);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.compare(0, length, reclaimedKeysFlag) == 0) {
            char* end = nullptr;
            count = std::strtoul(argument.c_str() + length, &end, 10);
            if (end == nullptr || *end != '\0') count = 0;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t reclaimedKeys = takeReclaimedKeys(argc, argv);
    if (reclaimedKeys == 0) {
        std::cerr << reclaimedKeysFlag << "N wants a positive count\n";
        return 1;
    }
    registerHits();
    registerMisses();
    registerThreads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    printHits(results);
    printMisses(results);
    printThreads(results);
    return printMemory(reclaimedKeys) ? 0 : 1;
}
