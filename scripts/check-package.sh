#!/usr/bin/env bash
# The project as other projects take it, from a configured and built top-level build:
#  - `cmake --install` into a staging folder under build/ installs the headers of core/, the
#    program and the package files, nothing else; none of them names this checkout, and the
#    package files name no absolute path at all;
#  - moved to another folder, the install still works: the program runs, the package
#    answers the version requests it should, and the example builds against it;
#  - the example builds through add_subdirectory and through FetchContent of this checkout;
#  - a parent project that adds this one gets registry::core and no target, cache entry,
#    compile flag or installed file besides.
# Each example build is warning-free (warnings are errors on its target) with g++ and
# clang++, and prints what examples/README.md says it prints.
# Usage: scripts/check-package.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:?usage: scripts/check-package.sh <configured and built top-level build dir>}
work=$root/build/package
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "check-package: $*" >&2
    exit 1
}

# run_logged <log> <command>...: the command's output goes to <log>, shown only if it fails.
run_logged() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        fail "failed: $*"
    }
}

echo "== install into a staging folder"
# What is installed is what the build holds: brought up to date first, it is the checkout's.
run_logged "$work/build.log" cmake --build "$build"
staging=$work/staging
run_logged "$work/install.log" cmake --install "$build" --prefix "$staging"
# Every header of core/ is installed, so one added later needs no edit here.
diff -u --label expected --label installed \
    <({
        printf '%s\n' bin/registry_demo \
            share/cmake/RessourceRegistry/RessourceRegistryConfig.cmake \
            share/cmake/RessourceRegistry/RessourceRegistryConfigVersion.cmake \
            share/cmake/RessourceRegistry/RessourceRegistryTargets.cmake \
            share/cmake/RessourceRegistry/RessourceRegistryConcurrentTargets.cmake
        find core -name '*.hpp' -printf 'include/%p\n'
    } | sort) \
    <(sed "s|^$staging/||" "$build/install_manifest.txt" | sort) ||
    fail "cmake --install installed other files than these"
# The staging folder is inside the checkout, so this also finds the install prefix itself.
if grep -rlIF "$root" "$staging"; then
    fail "the installed files above name $root: they would break once moved"
fi
# The package locates everything from where it lies; an absolute path in it (an install
# prefix fixed when configuring, a system folder) would outlive a move or point elsewhere.
if grep -nE '(^|[[:space:]"(;=])/[[:alnum:]_.-]' "$staging"/share/cmake/RessourceRegistry/*.cmake; then
    fail "the package files name the absolute paths above"
fi

echo "== move the install elsewhere"
prefix=$work/moved
mv "$staging" "$prefix"
"$prefix/bin/registry_demo" </dev/null | diff -u tests/golden/transcript.txt - ||
    fail "the installed program does not write the transcript"
run_logged "$work/version.log" cmake -S tests/package/version -B "$work/version" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF

expected=$work/expected-output.txt
awk '/^```text$/ { inside = 1; next } inside && /^```$/ { exit } inside' examples/README.md >"$expected"
[ -s "$expected" ] || fail "examples/README.md has no \`\`\`text block of the expected output"

# example <way> <compiler> [cmake argument]...: configures, builds and runs the example.
example() {
    local way=$1 compiler=$2
    shift 2
    local dir=$work/example-$way-$compiler
    echo "== example through $way, $compiler"
    run_logged "$dir.configure.log" cmake -S examples -B "$dir" -G Ninja \
        -DCMAKE_CXX_COMPILER="$compiler" -DFONTS_REGISTRY_FROM="$way" "$@"
    run_logged "$dir.build.log" cmake --build "$dir"
    if grep -i 'warning' "$dir.build.log"; then
        fail "the example's build through $way with $compiler warns"
    fi
    "$dir/font_registry" | diff -u "$expected" - ||
        fail "the example through $way with $compiler does not print what examples/README.md says"
}

for compiler in g++ clang++; do
    example package "$compiler" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    found=$(cmake -N -L "$work/example-package-$compiler" 2>/dev/null | sed -n 's/^RessourceRegistry_DIR:PATH=//p')
    [ "$found" = "$prefix/share/cmake/RessourceRegistry" ] ||
        fail "the example found the package in '$found', not in the moved install"
    example subdirectory "$compiler"
    example fetchcontent "$compiler"
done

echo "== a parent project that adds this one"
parent=$work/parent
run_logged "$parent.configure.log" cmake -S tests/package/parent -B "$parent" -G Ninja \
    -DREGISTRY_CHECKOUT="$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
run_logged "$parent.build.log" cmake --build "$parent"
# The parent sets no flag of its own, so whatever its target is compiled with beyond the
# include paths, the language level and Boost's definitions came from the sub-project.
command=$(sed -n 's/^ *"command": "\(.*consumer\.cpp\)",\{0,1\}$/\1/p' "$parent/compile_commands.json")
[ -n "$command" ] || fail "no compile command for the parent's consumer.cpp"
read -ra words <<<"$command"
for ((i = 1; i < ${#words[@]}; i++)); do
    case ${words[i]} in
        -I* | -std=* | -DBOOST_*) ;;
        -isystem | -o | -c) i=$((i + 1)) ;;
        *) fail "the sub-project gave its parent's target the flag ${words[i]}: $command" ;;
    esac
done
run_logged "$parent.install.log" cmake --install "$parent" --prefix "$work/parent-install"
[ ! -s "$parent/install_manifest.txt" ] && [ ! -e "$work/parent-install" ] ||
    fail "installing the parent installed files of the sub-project: $(cat "$parent/install_manifest.txt")"
echo "check-package: all passed"
