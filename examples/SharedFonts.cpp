/*
 * Takes one registry through a fixed sequence of requests and resets, printing the loaded count as
 * holders come and go.
 */
#include "SharedFonts.hpp"

#include <iostream>

#include "FontRegistry.hpp"

namespace fonts {

namespace {

void reportLoaded(const FontRegistry& registry) {
    std::cout << "fonts loaded: " << registry.loaded() << '\n';
}

}  // namespace

void showSharedFonts() {
    std::cout << "== One thread, the cache's default options\n";
    FontRegistry registry;

    std::cout << "body text asks for Sans 11pt\n";
    FontRegistry::Handle body = registry.get({"Sans", 11});
    std::cout << "caption asks for Sans 11pt\n";
    FontRegistry::Handle caption = registry.get({"Sans", 11});
    std::cout << "body text and caption share one font: " << (body == caption ? "yes" : "no") << '\n';
    std::cout << "title asks for Serif 24pt\n";
    FontRegistry::Handle title = registry.get({"Serif", 24});
    reportLoaded(registry);

    std::cout << "body text lets go\n";
    // `caption` still holds the Sans font, so the count stays at 2; resetting `caption` as well
    // brings it down to 1, the Serif font.
    body.reset();
    reportLoaded(registry);
    std::cout << "caption lets go\n";
    caption.reset();
    reportLoaded(registry);

    std::cout << "footnote asks for Sans 11pt\n";
    // `title` still holds Serif, so loading Sans afresh makes 2 again, and the last two resets
    // bring the count to 0.
    FontRegistry::Handle footnote = registry.get({"Sans", 11});
    reportLoaded(registry);

    std::cout << "title and footnote let go\n";
    title.reset();
    footnote.reset();
    reportLoaded(registry);
}

}  // namespace fonts
