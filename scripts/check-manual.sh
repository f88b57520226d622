#!/usr/bin/env bash
# The manual names every public name of the cache (scripts/public-names.sh) in a heading of
# one of its pages, in code type, so that a reader finds each one by its heading and a name
# added to the headers fails here until the manual has it.
# Usage: scripts/check-manual.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r name; do
    grep -qE "^#+ .*\`[^\`]*\\b${name}\\b[^\`]*\`" docs/*.md || missing+=("$name")
done < <(scripts/public-names.sh | sort -u)

if [ ${#missing[@]} -gt 0 ]; then
    echo "No heading of docs/ names these public names: ${missing[*]}" >&2
    exit 1
fi
