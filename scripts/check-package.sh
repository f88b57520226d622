#!/usr/bin/env bash
# The project as other projects take it, from a configured and built top-level build:
#  - `cmake --install --component` installs the Development component alone (every header
#    of core/include and the version header under include/registry/, the CMake package, the
#    pkg-config files, the ThreadSanitizer suppressions) and the Program component alone
#    (bin/registry_demo); a plain `cmake --install` into a staging folder under build/
#    installs both and nothing else. No installed file names this checkout, and the package
#    files name no absolute path at all;
#  - moved to another folder, the install still works: the program runs, the package
#    answers the version requests it should, gives registry::core alone when asked for
#    nothing, refuses COMPONENTS concurrent without userspace RCU and says why, names its
#    suppressions file, and pkg-config builds a consumer of the core and one of the
#    thread-safe option against it; the example builds against it too;
#  - configured with BUILD_TESTING=OFF or REGISTRY_BUILD_TESTS=OFF, the build has no test
#    and needs no userspace RCU; an install built so says so when asked for COMPONENTS
#    concurrent;
#  - the example builds through add_subdirectory and through FetchContent of this checkout,
#    which finds userspace RCU for it;
#  - a parent project that adds this one, with add_subdirectory or FetchContent, gets
#    registry::core, registry::concurrent where userspace RCU is in sight (on the parent's
#    PkgConfig::URCU where the parent found the library first), the source tree's
#    suppressions file in RessourceRegistry_TSAN_SUPPRESSIONS, and no other target, cache
#    entry that its user would see, compile flag or installed file. Where userspace RCU or
#    pkg-config is missing, a parent that links registry::concurrent fails to configure
#    and is told why, and one that does not still gets registry::core.
# Each example and pkg-config consumer build is warning-free (warnings are errors) with g++
# and clang++, and prints what it should: the example what examples/README.md says, the
# pkg-config consumers the project's version.
# Usage: scripts/check-package.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:?usage: scripts/check-package.sh <configured and built top-level build dir>}
work=$root/build/package
rm -rf "$work"
mkdir -p "$work"

. scripts/checks.sh

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "$build/CMakeCache.txt gives no project version"

# installed_files <prefix>: every file and link under <prefix>, relative to it, sorted.
installed_files() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | sort)
}

# expect_installed <what> <prefix> <file>...: <prefix> holds exactly these files.
expect_installed() {
    local what=$1 prefix=$2
    shift 2
    diff -u --label expected --label installed <(printf '%s\n' "$@" | sort) <(installed_files "$prefix") ||
        fail "$what installed other files than these"
}

# Every header of core/include is installed, so one added later needs no edit here.
mapfile -t development < <(
    printf '%s\n' include/registry/Version.hpp \
        share/cmake/RessourceRegistry/RessourceRegistryConfig.cmake \
        share/cmake/RessourceRegistry/RessourceRegistryConfigVersion.cmake \
        share/cmake/RessourceRegistry/RessourceRegistryTargets.cmake \
        share/cmake/RessourceRegistry/RessourceRegistryConcurrentTargets.cmake \
        share/cmake/RessourceRegistry/RessourceRegistryConcurrentReason.cmake \
        share/pkgconfig/ressource-registry.pc \
        share/pkgconfig/ressource-registry-concurrent.pc \
        share/RessourceRegistry/tsan-liburcu.supp
    find core/include -name '*.hpp' -printf 'include/%P\n'
)
program=(bin/registry_demo)

echo "== install each component alone, then both"
# What is installed is what the build holds: brought up to date first, it is the checkout's.
run_logged "$work/build.log" cmake --build "$build"
for component in Development Program; do
    run_logged "$work/install-$component.log" \
        cmake --install "$build" --prefix "$work/component-$component" --component "$component"
done
expect_installed "the Development component" "$work/component-Development" "${development[@]}"
expect_installed "the Program component" "$work/component-Program" "${program[@]}"
staging=$work/staging
run_logged "$work/install.log" cmake --install "$build" --prefix "$staging"
expect_installed "cmake --install" "$staging" "${development[@]}" "${program[@]}"
# The staging folder is inside the checkout, so this also finds the install prefix itself.
if grep -rlIF "$root" "$staging"; then
    fail "the installed files above name $root: they would break once moved"
fi
# The package locates everything from where it lies; an absolute path in it (an install
# prefix fixed when configuring, a system folder) would outlive a move or point elsewhere.
if grep -nE '(^|[[:space:]"(;=])/[[:alnum:]_.-]' \
    "$staging"/share/cmake/RessourceRegistry/*.cmake "$staging"/share/pkgconfig/*.pc; then
    fail "the package files name the absolute paths above"
fi

echo "== move the install elsewhere"
prefix=$work/moved
mv "$staging" "$prefix"
"$prefix/bin/registry_demo" </dev/null | diff -u tests/golden/transcript.txt - ||
    fail "the installed program does not write the transcript"
run_logged "$work/version.log" cmake -S tests/package/version -B "$work/version" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF

echo "== what find_package gives, with and without userspace RCU"
# pkg-config looks in this empty folder only, and in the install, which CMake adds: no
# userspace RCU is found.
no_rcu=$work/no-pkgconfig
mkdir -p "$no_rcu"
# The package's reason when userspace RCU is missing: what it is, how it is found, and
# where Debian has it. CMake rewraps the reason, so spaces are compared as one.
rcu_reason='userspace RCU|liburcu-bp|liburcu-cds|pkg-config|apt-get install liburcu-dev pkg-config'

# configure <source> <directory> <rcu> <cmake argument>...: configures <source> in
# <directory>, its output in <directory>.log, with userspace RCU in sight or not; returns
# cmake's status. <rcu> is yes, no, "no pkg-config", which hides pkg-config itself from
# find_package(PkgConfig), or "broken pkg-config", a pkg-config that fails whatever it does.
configure() {
    local source=$1 dir=$2 rcu=$3
    shift 3
    local environment=() hide=()
    case $rcu in
        yes) ;;
        no) environment=(-u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$no_rcu") ;;
        "no pkg-config") hide=(-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON) ;;
        "broken pkg-config") hide=(-DPKG_CONFIG_EXECUTABLE=/bin/false) ;;
        *) fail "configure: userspace RCU is yes, no, 'no pkg-config' or 'broken pkg-config', not '$rcu'" ;;
    esac
    rm -rf "$dir"
    env "${environment[@]}" cmake -S "$source" -B "$dir" -G Ninja "${hide[@]}" "$@" >"$dir.log" 2>&1
}

# find_request <directory> <rcu> <cmake argument>...: configures tests/package/components
# as configure does.
find_request() {
    local dir=$1 rcu=$2
    shift 2
    configure tests/package/components "$dir" "$rcu" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@"
}

# says_why <log> <phrases separated by |>: the log holds every phrase.
says_why() {
    local log=$1 phrase text phrases
    text=$(tr -s '[:space:]' ' ' <"$log")
    IFS='|' read -ra phrases <<<"$2"
    for phrase in "${phrases[@]}"; do
        grep -qF -- "$phrase" <<<"$text" || return 1
    done
}

# configured_as <what> <log> <status> <expected status> <reason, as phrases>: fails unless
# the configure whose output is <log> passed or failed as expected and, given a reason,
# said it.
configured_as() {
    local what=$1 log=$2 status=$3 expected=$4 reason=$5
    if [ "$status" != "$expected" ]; then
        cat "$log" >&2
        fail "$what: configure $status, expected it to be $expected"
    fi
    if [ -n "$reason" ] && ! says_why "$log" "$reason"; then
        cat "$log" >&2
        fail "$what: the output above does not say all of: $reason"
    fi
}

# <find_package arguments after "2 CONFIG">;<userspace RCU>;<configure>;<found>;<targets>;<reason, as phrases>
requests=(
    "REQUIRED;no;passes;TRUE;registry::core;"
    "REQUIRED OPTIONAL_COMPONENTS concurrent;no;passes;TRUE;registry::core;"
    "REQUIRED COMPONENTS concurrent;no;fails;;;$rcu_reason"
    "COMPONENTS concurrent;no;passes;FALSE;;$rcu_reason"
    "REQUIRED COMPONENTS concurrent;no pkg-config;fails;;;$rcu_reason|pkg-config itself is missing"
    "REQUIRED;no pkg-config;passes;TRUE;registry::core;"
    "REQUIRED COMPONENTS concurrent;yes;passes;TRUE;registry::core registry::concurrent;"
    "REQUIRED COMPONENTS concurent;yes;fails;;;has no component \"concurent\"|\"concurrent\""
)
case_number=0
for request in "${requests[@]}"; do
    IFS=';' read -r arguments rcu configure found targets reason <<<"$request"
    case_number=$((case_number + 1))
    dir=$work/find-$case_number
    what="find_package(RessourceRegistry 2 CONFIG $arguments) with userspace RCU: $rcu"
    status=passes
    find_request "$dir" "$rcu" -DCMAKE_PREFIX_PATH="$prefix" -DREGISTRY_FIND_ARGUMENTS="$arguments" || status=fails
    configured_as "$what" "$dir.log" "$status" "$configure" "$reason"
    [ "$configure" = passes ] || continue
    [ "$(sed -n 's/^found: //p' "$dir/found.txt")" = "$found" ] ||
        fail "$what: found is not $found: $(cat "$dir/found.txt")"
    if [ "$found" = TRUE ] && [ "$(sed -n 's/^targets: //p' "$dir/found.txt")" != "$targets" ]; then
        fail "$what: the targets are not '$targets': $(cat "$dir/found.txt")"
    fi
done

# The suppressions that the package names are the ones of this checkout, in the moved install.
suppressions=$(sed -n 's/^tsan suppressions: //p' "$work/find-1/found.txt")
case $suppressions in
    "$prefix"/*) ;;
    *) fail "RessourceRegistry_TSAN_SUPPRESSIONS is '$suppressions', not a file of the moved install" ;;
esac
cmp -s "$suppressions" cmake/tsan-liburcu.supp ||
    fail "RessourceRegistry_TSAN_SUPPRESSIONS, '$suppressions', is not cmake/tsan-liburcu.supp"

# Without the tests, the build needs no userspace RCU: CTest's own BUILD_TESTING=OFF, which
# packagers pass to every project, turns them off as REGISTRY_BUILD_TESTS=OFF does. Either
# way no test and no test program is configured.
for switch in BUILD_TESTING REGISTRY_BUILD_TESTS; do
    untested=$work/built-without-rcu-$switch
    run_logged "$untested.configure.log" env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$no_rcu" \
        cmake -S . -B "$untested" -G Ninja -D$switch=OFF
    [ -z "$(find "$untested" -name CTestTestfile.cmake)" ] || fail "$switch=OFF still configured tests"
    ! ninja -C "$untested" -t targets all | grep -E '^tests/' >&2 ||
        fail "$switch=OFF still made the test targets above"
done

# An install from a build that had no userspace RCU has no registry::concurrent, and says so.
without=$work/built-without-rcu-BUILD_TESTING
run_logged "$without.install.log" \
    cmake --install "$without" --prefix "$without-install" --component Development
[ ! -e "$without-install/share/cmake/RessourceRegistry/RessourceRegistryConcurrentTargets.cmake" ] ||
    fail "a build without userspace RCU installed registry::concurrent"
if find_request "$work/find-without" yes -DCMAKE_PREFIX_PATH="$without-install" \
    -DREGISTRY_FIND_ARGUMENTS="REQUIRED COMPONENTS concurrent"; then
    fail "an install without registry::concurrent gave COMPONENTS concurrent"
fi
says_why "$work/find-without.log" "built where userspace RCU was missing|apt-get install liburcu-dev pkg-config" || {
    cat "$work/find-without.log" >&2
    fail "an install without registry::concurrent does not say why above"
}

echo "== pkg-config, from the moved install"
pc_path=$prefix/share/pkgconfig
for module in ressource-registry ressource-registry-concurrent; do
    [ "$(PKG_CONFIG_PATH=$pc_path pkg-config --modversion "$module")" = "$version" ] ||
        fail "pkg-config does not give $module $version from $pc_path"
done
includedir=$(PKG_CONFIG_PATH=$pc_path pkg-config --variable=includedir ressource-registry)
[ "$(realpath "$includedir")" = "$prefix/include" ] ||
    fail "ressource-registry.pc names the headers in '$includedir', not in the moved install"
# The programs of tests/package/consumers/, built here against the moved install.
consumers=$work/pkgconfig
mkdir -p "$consumers"
# <program>;<module>;<what it prints>
pkgconfig_consumers=(
    "core;ressource-registry;$version shared"
    "concurrent;ressource-registry-concurrent;$version shared reclaimed"
)
# Built as the README shows, in one command with --cflags --libs, and compiled and linked
# apart, as a makefile does, where each of --cflags and --libs must carry its own share.
for consumer in "${pkgconfig_consumers[@]}"; do
    IFS=';' read -r name module prints <<<"$consumer"
    read -ra both <<<"$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs "$module")"
    read -ra cflags <<<"$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags "$module")"
    read -ra libs <<<"$(PKG_CONFIG_PATH=$pc_path pkg-config --libs "$module")"
    for compiler in g++ clang++; do
        warnings=(-std=c++17 -Wall -Wextra -Wpedantic -Werror)
        binary=$consumers/$name-$compiler
        run_logged "$binary.log" "$compiler" "${warnings[@]}" "tests/package/consumers/$name.cpp" -o "$binary" "${both[@]}"
        run_logged "$binary-apart.log" "$compiler" "${warnings[@]}" "${cflags[@]}" \
            -c "tests/package/consumers/$name.cpp" -o "$binary-apart.o"
        run_logged "$binary-apart.link.log" "$compiler" "$binary-apart.o" -o "$binary-apart" "${libs[@]}"
        for built in "$binary" "$binary-apart"; do
            [ "$("$built")" = "$prints" ] ||
                fail "$name.cpp built by $compiler with pkg-config's $module does not print '$prints'"
        done
    done
done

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

echo "== a parent project that adds this one, with and without userspace RCU"
# parent_flags_only <build dir> <consumer>: the compile command of tests/package/consumers/
# <consumer>.cpp holds no flag but what its registry:: target must bring. The parent sets
# none of its own, so whatever else it is compiled with came from the sub-project.
parent_flags_only() {
    local dir=$1 consumer=$2 command words i
    command=$(sed -n 's/^ *"command": "\(.*consumers\/'"$consumer"'\.cpp\)",\{0,1\}$/\1/p' "$dir/compile_commands.json")
    [ -n "$command" ] || fail "no compile command for the parent's $consumer.cpp in $dir"
    read -ra words <<<"$command"
    for ((i = 1; i < ${#words[@]}; i++)); do
        case ${words[i]} in
            # The include paths, the language level, Boost's definitions, and the thread
            # library's flag where the C library does not have threads itself.
            -I* | -std=* | -DBOOST_* | -pthread) ;;
            -isystem | -o | -c) i=$((i + 1)) ;;
            *) fail "the sub-project gave its parent's $consumer.cpp the flag ${words[i]}: $command" ;;
        esac
    done
}

# on_if_yes <yes or anything else>: the CMake boolean, ON or OFF.
on_if_yes() {
    if [ "$1" = yes ]; then echo ON; else echo OFF; fi
}

# <added with>;<userspace RCU>;<the parent finds it first>;<the parent links registry::concurrent>;<configure>;<reason, as phrases>
parents=(
    "add_subdirectory;yes;no;yes;passes;"
    "FetchContent;yes;no;yes;passes;"
    "add_subdirectory;yes;yes;yes;passes;"
    "add_subdirectory;no;no;no;passes;"
    "add_subdirectory;no;no;yes;fails;$rcu_reason|which pkg-config does not find|link it: concurrent_consumer"
    "FetchContent;no;no;yes;fails;$rcu_reason|link it: concurrent_consumer"
    "FetchContent;no pkg-config;no;no;passes;"
    "add_subdirectory;broken pkg-config;no;yes;fails;$rcu_reason|pkg-config itself is missing|link it: concurrent_consumer"
)
for i in "${!parents[@]}"; do
    IFS=';' read -r added_with rcu finds links configure reason <<<"${parents[i]}"
    dir=$work/parent-$((i + 1))
    what="a parent that adds this checkout with $added_with, userspace RCU: $rcu, found by the parent: $finds, linked: $links"
    status=passes
    configure tests/package/parent "$dir" "$rcu" -DREGISTRY_CHECKOUT="$root" -DREGISTRY_ADDED_WITH="$added_with" \
        -DREGISTRY_PARENT_FINDS_URCU="$(on_if_yes "$finds")" -DREGISTRY_EXPECT_CONCURRENT="$(on_if_yes "$rcu")" \
        -DREGISTRY_LINK_CONCURRENT="$(on_if_yes "$links")" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON || status=fails
    configured_as "$what" "$dir.log" "$status" "$configure" "$reason"
    [ "$configure" = passes ] || continue
    run_logged "$dir.build.log" cmake --build "$dir"
    built=(core)
    [ "$links" = yes ] && built+=(concurrent)
    for consumer in "${built[@]}"; do
        parent_flags_only "$dir" "$consumer"
        prints="$version shared"
        [ "$consumer" = concurrent ] && prints="$version shared reclaimed"
        [ "$("$dir/${consumer}_consumer")" = "$prints" ] ||
            fail "$what: its ${consumer}_consumer does not print '$prints'"
    done
    run_logged "$dir.install.log" cmake --install "$dir" --prefix "$dir-install"
    [ ! -s "$dir/install_manifest.txt" ] && [ ! -e "$dir-install" ] ||
        fail "$what: installing the parent installed files of the sub-project: $(cat "$dir/install_manifest.txt")"
done
echo "check-package: all passed"
