# Sourced by the exporter's benchmarks: what several of them do alike.
#
#   start_exporter_program LOG PROGRAM [FLAG...]
#       starts PROGRAM (a build of status-query-exporter) on a free loopback
#       port with FLAGs, its standard error into LOG, stopped on exit; waits
#       until it listens and sets exporter_pid and exporter_port.
#   field LINE NAME
#       the value of NAME=... in a line the load generator printed.
# shellcheck shell=bash
# shellcheck source=scripts/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/processes.sh"

start_exporter_program() {
    local log=$1 program=$2
    shift 2
    "$program" --web.listen-address=127.0.0.1:0 "$@" 2>"$log" &
    exporter_pid=$!
    stop_at_exit "$exporter_pid" exporter
    wait_for 30 "the exporter to listen" exporter_port "$log" ||
        fail "the exporter did not start: $(cat "$log")"
    # shellcheck disable=SC2034 # for the script that sources this
    exporter_port=$(exporter_port "$log")
}

field() {
    sed -n "s/.* \?$2=\([^ ]*\).*/\1/p" <<<"$1"
}
