#ifndef EXAMPLES_SHAREDFONTS_HPP
#define EXAMPLES_SHAREDFONTS_HPP

namespace fonts {

// The registry on the cache's default options, on one thread: two holders of the same key
// share one font, the font goes with its last holder, and the next request loads it again.
void showSharedFonts();

}  // namespace fonts

#endif  // EXAMPLES_SHAREDFONTS_HPP
