# Sourced by test.sh: compiles through ccache, so that a build whose sources did not change
# since any earlier build on this machine, in this checkout or another one, takes its
# objects from the cache instead of the compiler.
#
# The cache is keyed on what the compiler reads, with the checkout's own path taken out:
# base_dir makes the paths under the checkout relative, and hash_dir is off so that debug
# builds of two checkouts share their objects (their debug information then names the
# checkout that compiled first, which only a debugger would notice).

BUILD_CACHE_OPTIONS=()

# use_build_cache [launcher]: compiles through ccache, behind the launcher if one is given
# (test.sh's scripts/slot, which waits for a free core).
use_build_cache() {
    local launcher=${1:+$1;}
    if command -v ccache >/dev/null; then
        export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
        # Every preset's objects, with debug information, have to fit at once.
        export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
        launcher+=ccache
    fi
    launcher=${launcher%;}
    [ -n "$launcher" ] || return 0
    # Builds configured by the checks' own scripts take it from the environment.
    export CMAKE_CXX_COMPILER_LAUNCHER=$launcher
    BUILD_CACHE_OPTIONS=("-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
}
