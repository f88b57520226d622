#!/usr/bin/env bash
# Prints every public name of the cache, one a line: each class, alias, enumeration and
# function that its public headers declare in the namespace registry (what they declare in
# registry::detail is not public), the members of RessourceCache's public part, and the
# version macros. Derived from the headers, so that a name added there is asked of the
# manual without an edit here.
# Usage: scripts/public-names.sh
set -euo pipefail
cd "$(dirname "$0")/.."
headers=(core/include/registry/*.hpp)

awk '
    /^namespace detail \{/ { inDetail = 1; next }
    /^\}  \/\/ namespace detail/ { inDetail = 0; next }
    inDetail { next }
    match($0, /^(struct|class|enum class|using) [A-Za-z_]+/) {
        split(substr($0, RSTART, RLENGTH), words, " ")
        print words[words[1] == "enum" ? 3 : 2]
    }
    # A function at namespace scope, its return type on the same line.
    match($0, /^(inline |constexpr |template <[^>]*> )*[A-Za-z_:<>]+[ &*]+[a-z][A-Za-z_]*\(/) {
        declaration = substr($0, RSTART, RLENGTH - 1)
        sub(/.*[ &*]/, "", declaration)
        print declaration
    }
' "${headers[@]}"

# RessourceCache's public members, from its public: to its private: line.
awk '
    /^class RessourceCache/ { inClass = 1 }
    inClass && /^public:/ { inPublic = 1; next }
    inClass && /^private:/ { exit }
    inPublic && match($0, /^    ([A-Za-z_:<>,]+ )*[a-z][A-Za-z_]*\(/) {
        declaration = substr($0, RSTART, RLENGTH - 1)
        sub(/.* /, "", declaration)
        if (declaration != "static_assert") print declaration
    }
    inPublic && match($0, /^    using [A-Za-z_]+/) { print substr($0, RSTART + 10, RLENGTH - 10) }
' core/include/registry/RessourceCache.hpp

sed -n 's/^#define \(REGISTRY_VERSION[A-Z_]*\).*/\1/p' core/Version.hpp.in | grep -vx REGISTRY_VERSION_HPP
