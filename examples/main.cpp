// RessourceCache as a project of its own takes it: a registry of fonts, and a loader of a
// game's textures, built on the cache. Each is shown by a demonstration in a file of its own,
// run here in turn; one on other options of the cache gets its own file and one call below.
#include <iostream>

#include "RetainedFonts.hpp"
#include "SharedFonts.hpp"
#include "StreamedTextures.hpp"
#include "ThreadSafeFonts.hpp"

int main() {
    fonts::showSharedFonts();
    fonts::showThreadSafeFonts();
    fonts::showRetainedFonts();
    assets::showStreamedTextures();
    return std::cout.good() ? 0 : 1;
}
