# Sourced by the scripts and shell tests that need a server to query: starts
# the stand-in server (tests/status-responder) on a free port of 127.0.0.1.
#
#   start_stand_in RESPONDER USERS MAX [REPLIES [LENGTH]]
#       answers REPLIES queries (default 1, 0 for no limit) with those counts,
#       each reply cut to LENGTH bytes (default 12, a whole reply); sets
#       stand_in_port and stand_in_pid. Fails when the server did not start.
#       Each call starts one more server.
#   start_stand_in_on PORT RESPONDER USERS MAX [REPLIES [LENGTH]]
#       the same on a given port; fails when that port is taken.
#   stop_stand_in
#       ends every stand-in server started here that still runs, and waits
#       for each; it also runs at exit. One stopped with kill -STOP, to play
#       a server that takes the query and never answers, is continued first.
# shellcheck shell=bash
# shellcheck source=scripts/processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

stand_in_pids=()
at_exit stop_stand_in

start_stand_in() {
    start_stand_in_on 0 "$@"
}

start_stand_in_on() {
    local port=$1 responder=$2 users=$3 max=$4 replies=${5:-1} length=${6:-12} folder
    # The server prints its port once it listens; a named pipe hands that line
    # over, and its end of the pipe closes (so the read ends) if it fails first.
    folder=$(mktemp -d) || return 1
    mkfifo "$folder/port"
    "$responder" "$port" "$users" "$max" "$replies" "$length" >"$folder/port" &
    stand_in_pid=$!
    stand_in_pids+=("$stand_in_pid")
    stand_in_port=
    read -r stand_in_port <"$folder/port" || true
    rm -rf "$folder"
    if [ -z "$stand_in_port" ]; then
        stop_pid "$stand_in_pid"
        echo "the stand-in server $responder did not start" >&2
        return 1
    fi
}

stop_stand_in() {
    local pid
    for pid in "${stand_in_pids[@]}"; do
        # A stopped process keeps a TERM pending until it runs again.
        kill -CONT "$pid" 2>/dev/null || true
        stop_pid "$pid" "the stand-in server"
    done
    stand_in_pids=()
    stand_in_pid=
}
