# Sourced by every script that starts servers and daemons or checks
# something: one way to fail, one list of what to undo at exit, waits on a
# condition with a deadline, stops by PID, and finds a free loopback TCP port.
#
#   fail MESSAGE
#       writes "SCRIPT: MESSAGE" on standard error (SCRIPT is the script's
#       name without .sh) and exits 1.
#   at_exit COMMAND [ARG...]
#       runs COMMAND with its arguments when the script exits, on failure
#       too; what was added last runs first, and the script's exit status is
#       kept. A step may read it as $exit_status.
#   stop_at_exit PID [NAME [SIGNAL]]
#       at exit, stop_pid PID NAME SIGNAL.
#   wait_for SECONDS WHAT COMMAND...
#       runs COMMAND, its standard output dropped, every 0.2 s until it
#       succeeds; after SECONDS says what it gave up waiting for and fails.
#   stop_pid PID [NAME [SIGNAL]]
#       ends PID, if it still runs, with SIGNAL (TERM by default) and waits
#       for it to go; a daemon that is no child of this shell is given 30 s,
#       then killed. An empty PID is nothing to stop.
#   tcp_port_free PORT
#       succeeds when nothing answers on 127.0.0.1:PORT over TCP.
#   free_tcp_port FROM
#       prints the first port from FROM up where nothing answers, and fails
#       when none of 1000 is. Both are a check, not a reservation: another
#       process may take the port before the caller's daemon binds it.
#   exporter_port LOG
#       prints the port status-query-exporter's log file LOG says it listens
#       on first (msg="listening on" address=HOST:PORT), and fails while it
#       says none; wait_for it once the exporter is started.
# Sourcing it sets the script's EXIT trap; a script adds to it with at_exit
# rather than setting a trap of its own.
# shellcheck shell=bash

[ -n "${processes_sourced:-}" ] && return 0
processes_sourced=1

script_name=${0##*/}
script_name=${script_name%.sh}

fail() {
    echo "$script_name: $1" >&2
    exit 1
}

exit_steps=()
at_exit() {
    exit_steps+=("$(printf '%q ' "$@")")
}

stop_at_exit() {
    at_exit stop_pid "$@"
}

run_exit_steps() {
    exit_status=$?
    set +e
    local i
    for ((i = ${#exit_steps[@]} - 1; i >= 0; i--)); do
        eval "${exit_steps[i]}"
    done
    exit "$exit_status"
}
trap run_exit_steps EXIT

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

tcp_port_free() {
    # The subshell keeps a connection that did open from leaking into this shell.
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_tcp_port() {
    local port=$1 tries
    # /dev/tcp cannot connect past 65535, so such a port would look free.
    for ((tries = 0; tries < 1000 && port <= 65535; tries++)); do
        if tcp_port_free "$port"; then
            echo "$port"
            return 0
        fi
        port=$((port + 1))
    done
    echo "${0##*/}: no free TCP port on 127.0.0.1 from $1 up" >&2
    return 1
}

exporter_port() {
    local port
    port=$(sed -n 's/.*msg="listening on" address=[^ ]*:\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null | head -n 1)
    [ -n "$port" ] && echo "$port"
}
