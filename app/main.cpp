// The demonstration program: plays the scenario, then pauses so the console can be read.
// It takes no input; arguments and environment are ignored.
#include <cstdio>
#include <iostream>

#include "app/ConsolePause.hpp"
#include "app/Scenario.hpp"

namespace {

// Whether everything written to standard output reached it. A transcript lost to a full
// disk or a closed descriptor must not end in a report of success.
bool outputReached() {
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    return flushed && std::cout.good() && std::ferror(stdout) == 0;
}

}  // namespace

int main() {
    runScenario();
    pauseConsole();
    if (!outputReached()) {
        std::cerr << "Erreur : la sortie standard n'a pas pu etre ecrite en entier" << std::endl;
        return 1;
    }
    return 0;
}
