# Sourced by run.sh and test.sh: makes sure the Debian packages a step needs are installed.
# As root it installs what is missing with apt-get; otherwise it prints the exact command
# to run and stops, so that a missing tool is never mistaken for a passing build.

# Packages named "name:arch" need that architecture enabled in dpkg first.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local foreign=() arch
    for pkg in "${missing[@]}"; do
        case "$pkg" in
            *:*) arch=${pkg#*:}
                 if [ "$arch" != "$(dpkg --print-architecture)" ] &&
                    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
                     foreign+=("$arch")
                 fi ;;
        esac
    done

    if [ "$(id -u)" -ne 0 ]; then
        {
            echo "Missing packages: ${missing[*]}"
            echo "Install them with:"
            for arch in "${foreign[@]}"; do echo "  sudo dpkg --add-architecture $arch"; done
            echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}"
        } >&2
        exit 1
    fi

    echo "Installing: ${missing[*]}" >&2
    for arch in "${foreign[@]}"; do dpkg --add-architecture "$arch"; done
    export DEBIAN_FRONTEND=noninteractive
    apt-get update >&2 && apt-get install -y --no-install-recommends "${missing[@]}" >&2 || {
        echo "apt-get could not install: ${missing[*]}" >&2
        exit 1
    }
}

# What building and running the program needs.
BUILD_PACKAGES=(cmake ninja-build g++ libboost-dev)
# What the cache's thread-safe option needs: userspace RCU. The program does not.
OPTION_PACKAGES=(liburcu-dev pkg-config)
# What drawing the benchmark's charts needs (gnuplot), and checking them (xmllint).
CHART_PACKAGES=(gnuplot-nox libxml2-utils)
# What building and running every test needs, on top of BUILD_PACKAGES.
TEST_PACKAGES=(clang ccache libgtest-dev libbenchmark-dev valgrind clang-format clang-tidy cppcheck "${OPTION_PACKAGES[@]}"
    "${CHART_PACKAGES[@]}")
# What the fuzz target needs beyond clang: libFuzzer and the sanitizers' runtimes, which
# clang only recommends.
FUZZ_PACKAGES=(libclang-rt-14-dev)
# What cross-building the Windows program and the cache's tests and running them under Wine
# need: the tests build GoogleTest from its sources.
WINDOWS_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 file googletest)
