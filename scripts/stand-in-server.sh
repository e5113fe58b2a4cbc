# Sourced by the scripts and shell tests that need a server to query: starts
# the stand-in server (tests/status-responder) on a free port of 127.0.0.1.
#
#   start_stand_in RESPONDER USERS MAX [REPLIES [LENGTH]]
#       answers REPLIES queries (default 1, 0 for no limit) with those counts,
#       each reply cut to LENGTH bytes (default 12, a whole reply); sets
#       stand_in_port and stand_in_pid. Fails when the server did not start.
#   stop_stand_in
#       ends it, if it still runs, and waits for it.
# shellcheck shell=bash

start_stand_in() {
    local responder=$1 users=$2 max=$3 replies=${4:-1} length=${5:-12}
    coproc stand_in { exec "$responder" 0 "$users" "$max" "$replies" "$length"; }
    stand_in_pid=$stand_in_PID
    stand_in_port=
    read -r stand_in_port <&"${stand_in[0]}" || true
    if [ -z "$stand_in_port" ]; then
        echo "the stand-in server $responder did not start" >&2
        return 1
    fi
}

stop_stand_in() {
    if [ -n "${stand_in_pid:-}" ]; then
        kill "$stand_in_pid" 2>/dev/null || true
        wait "$stand_in_pid" 2>/dev/null || true
        stand_in_pid=
    fi
}
