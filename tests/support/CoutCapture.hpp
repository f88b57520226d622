// CoutCapture: redirects std::cout into a fixed buffer for the lifetime of the object.
// The buffer never grows, so capturing allocates nothing while the code under test runs;
// what does not fit is dropped and reported by overflowed().
#ifndef TESTS_SUPPORT_COUTCAPTURE_HPP
#define TESTS_SUPPORT_COUTCAPTURE_HPP

#include <cstddef>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

// What CoutCapture::lines() returns: one string a line, without its line end.
using Lines = std::vector<std::string>;

class CoutCapture {
public:
    CoutCapture() : previous(std::cout.rdbuf(&buffer)) {}
    ~CoutCapture() { std::cout.rdbuf(previous); }

    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    // Everything written since construction or the last clear().
    std::string text() const { return buffer.text(); }
    // The same, split at each '\n', which is dropped; a last line without one is kept.
    Lines lines() const {
        Lines result;
        const std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            result.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    // Forgets what was captured so far; also clears a failure state left by an overflow.
    void clear() {
        buffer.reset();
        std::cout.clear();
    }
    bool overflowed() const { return buffer.overflowed; }

private:
    class FixedBuffer : public std::streambuf {
    public:
        FixedBuffer() { reset(); }
        void reset() {
            setp(storage, storage + sizeof storage);
            overflowed = false;
        }
        std::string text() const { return {pbase(), pptr()}; }
        bool overflowed = false;

    protected:
        int_type overflow(int_type /*c*/) override {
            overflowed = true;
            return traits_type::eof();
        }

    private:
        char storage[1 << 16]{};
    };

    FixedBuffer buffer;
    std::streambuf* previous;
};

#endif  // TESTS_SUPPORT_COUTCAPTURE_HPP
