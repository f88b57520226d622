/*
 * Runs one scenario, a dialog that takes two fonts and drops them, against two caches that differ
 * only in retention. The fonts' own trace lines and the cache's counters show the difference. Each
 * cache has its own block, so the first is destroyed before the second run starts.
 */
#include "RetainedFonts.hpp"

#include <iostream>

#include <registry/CountStatistics.hpp>
#include <registry/RetainReleased.hpp>
#include <registry/RetentionLimits.hpp>

#include "FontRegistry.hpp"

namespace fonts {

namespace {

// Counting on, and retention off or on: the same cache otherwise.
struct CountedOptions : registry::CacheOptions {
    using Statistics = registry::CountStatistics;
};
struct RetainingOptions : CountedOptions {
    using Retention = registry::RetainReleased<>;
};

template <class Options>
void openTheDialogThreeTimes(registry::RessourceCache<FontKey, Font, Options>& cache) {
    using Handle = typename registry::RessourceCache<FontKey, Font, Options>::Handle;
    for (int opening = 1; opening <= 3; ++opening) {
        std::cout << "the dialog opens\n";
        // Both handles die at the end of each pass, heading first, after the closing line is
        // printed.
        const Handle label = cache.get({"Sans", 11});
        const Handle heading = cache.get({"Sans", 14});
        std::cout << "the dialog closes\n";
    }
    // Six gets either way: without retention every pass loads both fonts, 6 factory calls;
    // retaining 2, only the first pass loads, so 2 calls and 4 served from retention.
    const registry::CacheStatistics counted = cache.statistics();
    std::cout << "gets: " << counted.hits + counted.misses
              << ", fonts loaded by the factory: " << counted.factoryCalls
              << ", served from retention: " << counted.retainedHits << '\n';
}

FontRegistry::Handle loadFont(const FontKey& key) {
    return FontRegistry::Handle(new Font(key));
}

}  // namespace

void showRetainedFonts() {
    std::cout << "== A dialog opened three times, without retention\n";
    {
        registry::RessourceCache<FontKey, Font, CountedOptions> plain(&loadFont);
        openTheDialogThreeTimes(plain);
    }
    std::cout << "== The same, retaining the 2 fonts released last\n";
    {
        registry::RessourceCache<FontKey, Font, RetainingOptions> retaining(&loadFont,
                                                                            registry::RetentionLimits(2));
        openTheDialogThreeTimes(retaining);
        // Printed while the cache still holds its fonts, so their unloading lines come after it.
        std::cout << "the program ends\n";
    }
}

}  // namespace fonts
