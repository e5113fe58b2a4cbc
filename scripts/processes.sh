# Sourced by the scripts that start servers and daemons: waits on a condition
# with a deadline, and stops what was started, by PID.
#
#   wait_for SECONDS WHAT COMMAND...
#       runs COMMAND, its standard output dropped, every 0.2 s until it
#       succeeds; after SECONDS says what it gave up waiting for and fails.
#   stop_pid PID [NAME [SIGNAL]]
#       ends PID, if it still runs, with SIGNAL (TERM by default) and waits
#       for it to go; a daemon that is no child of this shell is given 30 s,
#       then killed. An empty PID is nothing to stop.
# shellcheck shell=bash

wait_for() {
    local seconds=$1 what=$2
    local deadline=$((SECONDS + seconds))
    shift 2
    until "$@" >/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "${0##*/}: gave up after $seconds s waiting for $what" >&2
            return 1
        fi
        sleep 0.2
    done
}

stop_pid() {
    local pid=$1 name=${2:-process} deadline=$((SECONDS + 30))
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill "-${3:-TERM}" "$pid" 2>/dev/null || true
    # A child is reaped here; for any other process wait returns at once.
    wait "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "${0##*/}: $name (PID $pid) did not stop; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
        sleep 0.2
    done
}
