# Sourced by the exporter's benchmarks: what several of them do alike.
#
#   start_exporter_program LOG PROGRAM [FLAG...]
#       starts PROGRAM (a build of status-query-exporter) on a free loopback
#       port with FLAGs, its standard error into LOG, stopped on exit; waits
#       until it listens and sets exporter_pid and exporter_port.
#   field LINE NAME
#       the value of NAME=... in a line the load generator printed.
#   probes_sent URL [CURL-FLAG...]
#       the exporter's status_query_exporter_probes_sent_total at URL (its
#       base, scheme and port): the datagrams it sent, beside a rate, since
#       shared probes answer many requests with one datagram.
#   per_second COUNT LINE
#       COUNT over the seconds the load generator's LINE says it ran.
#   measure_limit STAND-IN-PORT CONNECTIONS THREADS SECONDS
#       what this machine can do of the exporter's work at all, in this run:
#       a minimal keep-alive HTTP server over CONNECTIONS and a bare UDP
#       request and reply loop against the every-address stand-in on
#       STAND-IN-PORT, THREADS threads each; sets http_line (the load
#       generator's line), http_rate, udp_rate and limit, the lesser.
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

probes_sent() {
    curl -sf "${@:2}" "$1/metrics" | sed -n 's/^status_query_exporter_probes_sent_total //p'
}

per_second() {
    awk -v n="$1" -v s="$(field "$2" seconds)" 'BEGIN { printf "%.0f", n / s }'
}

measure_limit() {
    local stand_in_port=$1 connections=$2 threads=$3 seconds=$4 bench=build/bench/bench
    local port_file http_pid
    port_file=$(mktemp)
    "$bench/minimal-http-server" "$threads" >"$port_file" &
    http_pid=$!
    stop_at_exit "$http_pid" minimal-http-server
    wait_for 10 "the minimal HTTP server" test -s "$port_file"
    http_line=$("$bench/exporter-load" 127.0.0.1 "$(cat "$port_file")" "/probe?target=x" \
        "$connections" 100000000 "$seconds" "probe_success 1")
    stop_pid "$http_pid" minimal-http-server
    rm -f "$port_file"
    http_rate=$(field "$http_line" rate)
    udp_rate=$(field "$("$bench/bare-udp-loop" "$stand_in_port" "$threads" \
        $(((connections + threads - 1) / threads)) "$seconds")" rate)
    # shellcheck disable=SC2034 # for the script that sources this
    limit=$((http_rate < udp_rate ? http_rate : udp_rate))
}
