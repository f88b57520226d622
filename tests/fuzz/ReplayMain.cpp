// Replays saved inputs of the fuzz target without libFuzzer, each file named on the command
// line once, in order: so that every build, whatever its compiler or sanitizer, runs them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    const std::vector<const char*> files(argv + 1, argv + argc);
    for (const char* file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in.is_open()) {
            static_cast<void>(std::fprintf(stderr, "cannot read %s\n", file));
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
