#!/usr/bin/env bash
# Builds the demonstration program if needed and runs it. Standard output carries the
# program's transcript only: installing and building report on standard error.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}"
cmake --preset release >&2
cmake --build --preset release >&2
exec build/release/app/registry_demo "$@"
