# Sourced by the scripts that start servers and daemons: waits on a condition
# with a deadline, stops what was started, by PID, and finds a free loopback
# TCP port.
#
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
