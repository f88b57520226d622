# Sourced by the check scripts: how a check reports a failure, and how it runs a command
# whose output matters only when it fails. The script's name starts each message.

fail() {
    echo "$(basename "$0" .sh): $*" >&2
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
