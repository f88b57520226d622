#ifndef EXAMPLES_THREADSAFEFONTS_HPP
#define EXAMPLES_THREADSAFEFONTS_HPP

namespace fonts {

// The thread-safe registry: threads that ask for one font at the same moment share one
// load, and the font goes, with its entry, when the last thread lets go.
void showThreadSafeFonts();

}  // namespace fonts

#endif  // EXAMPLES_THREADSAFEFONTS_HPP
