#ifndef EXAMPLES_RETAINEDFONTS_HPP
#define EXAMPLES_RETAINEDFONTS_HPP

namespace fonts {

// A dialog opened and closed three times, its two fonts asked for at each opening and let go
// at each closing: on the plain registry every opening loads them again; on one that retains
// the two fonts released last, only the first does. The statistics say what was saved.
void showRetainedFonts();

}  // namespace fonts

#endif  // EXAMPLES_RETAINEDFONTS_HPP
