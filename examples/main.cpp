// RessourceCache as a project of its own takes it: a registry of fonts built on the cache.
// Each registry is shown by a demonstration in a file of its own, run here in turn; a
// registry on other options of the cache gets its own file and one call below.
#include <iostream>

#include "RetainedFonts.hpp"
#include "SharedFonts.hpp"
#include "ThreadSafeFonts.hpp"

int main() {
    fonts::showSharedFonts();
    fonts::showThreadSafeFonts();
    fonts::showRetainedFonts();
    return std::cout.good() ? 0 : 1;
}
