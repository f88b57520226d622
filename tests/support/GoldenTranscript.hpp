// goldenTranscript: the program's expected standard output, kept beside the tests.
#ifndef TESTS_SUPPORT_GOLDENTRANSCRIPT_HPP
#define TESTS_SUPPORT_GOLDENTRANSCRIPT_HPP

#include <fstream>
#include <sstream>
#include <string>

// Read in binary, so the text is the file's bytes on every platform.
inline std::string goldenTranscript() {
    std::ifstream file(GOLDEN_TRANSCRIPT, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

#endif  // TESTS_SUPPORT_GOLDENTRANSCRIPT_HPP
