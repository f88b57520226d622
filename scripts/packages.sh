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

# unpack_package <package> <directory>: the package's files under the directory, for a
# package that cannot be installed beside the one the default builds use (libboost1.81-dev
# conflicts with libboost1.74-dev). apt-get download checks the file against the signed
# package lists, as an install would; nothing of it runs. Unpacked again when the lists name
# another version.
unpack_package() {
    local package=$1 directory=$2 version
    version=$(apt-cache policy "$package" 2>/dev/null | awk '/Candidate:/ { print $2 }')
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        if [ "$(id -u)" -ne 0 ]; then
            {
                echo "The package lists do not name $package. Update them with:"
                echo "  sudo apt-get update"
            } >&2
            exit 1
        fi
        apt-get update >&2
        version=$(apt-cache policy "$package" | awk '/Candidate:/ { print $2 }')
    fi
    [ "$(cat "$directory/.unpacked" 2>/dev/null)" != "$package $version" ] || return 0
    local work
    work=$(mktemp -d)
    # apt downloads as its own user where it can, which must be able to write there.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
    (cd "$work" && apt-get download "$package=$version" >&2) || {
        rm -rf "$work"
        echo "apt-get could not download $package $version" >&2
        exit 1
    }
    rm -rf "$directory"
    mkdir -p "$directory"
    dpkg-deb -x "$work"/*.deb "$directory"
    rm -rf "$work"
    echo "$package $version" >"$directory/.unpacked"
}

# Boost's newer headers, for the asynchronous tests that Asio's per-operation cancellation
# needs (Boost 1.77 and later); the default builds keep Debian's default Boost.
NEWER_BOOST_PACKAGE=libboost1.81-dev
