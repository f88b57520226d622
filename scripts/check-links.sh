#!/usr/bin/env bash
# Every relative link of the READMEs and of docs/ leads somewhere: to a file or folder of
# the checkout, and where it names a heading (page.md#anchor, or #anchor on the same page),
# to a heading of that page, by GitHub's anchors (lower case, punctuation dropped, spaces as
# hyphens, a repeated heading numbered). So a page or heading renamed fails here until the
# links follow.
# Usage: scripts/check-links.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# anchors <page>: the anchor of each heading of <page>, one a line; code blocks skipped.
anchors() {
    awk '
        /^```/ { fenced = !fenced; next }
        fenced || !/^#+ / { next }
        {
            text = tolower($0)
            sub(/^#+ +/, "", text)
            gsub(/[^a-z0-9 _-]/, "", text)
            gsub(/ /, "-", text)
            if (seen[text]++) text = text "-" (seen[text] - 1)
            print text
        }
    ' "$1"
}

# links <page>: each relative link target of <page>, one a line; code blocks and code spans skipped.
links() {
    awk '
        /^```/ { fenced = !fenced; next }
        fenced { next }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)
            while (match(line, /\]\([^) ]+\)/)) {
                print substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
            }
        }
    ' "$1" | grep -Ev '^(https?|mailto):' || true
}

broken=0
for page in README.md docs/*.md docs/*/*.md examples/README.md; do
    while read -r link; do
        target=${link%%#*}
        anchor=
        [[ "$link" == *"#"* ]] && anchor=${link#*#}
        if [ -z "$target" ]; then
            target=$page
        else
            target=$(dirname "$page")/$target
        fi
        if [ ! -e "$target" ]; then
            echo "$page: $link: no such file" >&2
            broken=1
        elif [ -n "$anchor" ] && ! anchors "$target" | grep -qxF -- "$anchor"; then
            echo "$page: $link: no such heading in $target" >&2
            broken=1
        fi
    done < <(links "$page")
done
exit "$broken"
