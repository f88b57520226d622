# Splits the C++ examples out of a Markdown page, so that the build compiles each one as
# the reader would copy it. Each ```cpp block becomes <out>/<page>.<n>.cpp, starting with a
# #line directive, so that the compiler's messages point at the page's own lines. An
# ```output block after it (prose may come between) is what that example prints, and goes
# to <out>/<page>.<n>.expected.
# An example that needs C++20's coroutines is fenced ```cpp coroutines: it also gets an empty
# <out>/<page>.<n>.coroutines, which tells the build to compile it as C++20, where the compiler
# and Asio have coroutines. One that needs Asio's per-operation cancellation (Boost 1.77 and
# later) adds the word cancellation (```cpp coroutines cancellation), and gets an empty
# <out>/<page>.<n>.cancellation: the build compiles it where Boost has it.
# A block the build would not see is an error, not a silent skip: an indented fence, and
# another spelling of C++.
# Usage: awk -v out=<folder> -v page=<name> -v source=<path> -f extract-examples.awk <page.md>
function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}
BEGIN { examples = 0; fence = ""; owner = 0 }
fence != "" {
    if ($0 ~ /^```[[:space:]]*$/) { close(file); fence = ""; next }
    print > file
    next
}
/^[[:space:]]+```/ { fail("an indented code fence: start it at the margin, so that its example is compiled") }
/^```[[:space:]]*(c\+\+|C\+\+|cxx|cc|hpp)([[:space:]]|$)/ { fail("C++ examples are fenced as ```cpp, so that they are compiled") }
/^```cpp[[:space:]]*[^[:space:]]/ && !/^```cpp([[:space:]]+(coroutines|cancellation))+[[:space:]]*$/ {
    fail("a ```cpp fence takes no word after it but coroutines and cancellation, so that its example is compiled")
}
/^```cpp([[:space:]]+(coroutines|cancellation))*[[:space:]]*$/ {
    examples++
    owner = examples
    file = sprintf("%s/%s.%d.cpp", out, page, examples)
    for (word = 2; word <= NF; word++) {
        marker = sprintf("%s/%s.%d.%s", out, page, examples, $word)
        printf "" > marker
        close(marker)
    }
    printf "#line %d \"%s\"\n", FNR + 1, source > file
    fence = "cpp"
    next
}
/^```output[[:space:]]*$/ {
    if (owner == 0) fail("an output block with no C++ example before it")
    file = sprintf("%s/%s.%d.expected", out, page, owner)
    printf "" > file
    owner = 0
    fence = "output"
    next
}
/^```/ { fence = "other"; file = "/dev/null"; next }
END {
    if (!failed && fence != "") { FNR = "end"; fail("a code fence that is never closed") }
}
