// The demonstration program: plays the scenario, then pauses so the console can be read.
// It takes no input; arguments and environment are ignored.
#include "app/ConsolePause.hpp"
#include "app/Scenario.hpp"

int main() {
    runScenario();
    pauseConsole();
    return 0;
}
