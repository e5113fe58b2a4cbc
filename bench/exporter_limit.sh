#!/usr/bin/env bash
# status-query-exporter against the limit of this machine for its work, in
# one run: the lesser of a minimal keep-alive HTTP server
# (bench/minimal_http_server.cpp) and a bare UDP request and reply loop
# (bench/bare_udp_loop.cpp), beside the exporter probing a target of its
# own for every request (bench/every_address_stand_in.cpp answering on every
# loopback address), 1000 keep-alive connections, each row with the
# datagrams the exporter sent a second; the same for BASELINE,
# another build of the exporter, when given; the rate of one target's
# requests sharing its probes, apart; the system calls a probe costs
# (strace -c over 20,000 probes on one thread); and the source ports of
# 1,000 probes one after another. CONNECTIONS (default 1000) and
# SECONDS_PER_ROW (default 10) set the load. Prints Markdown tables. Needs
# strace.
set -euo pipefail
cd "$(dirname "$0")/.."
connections=${CONNECTIONS:-1000}
seconds=${SECONDS_PER_ROW:-10}
threads=4
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bench=build/bench/bench
load=$bench/exporter-load
exporter=build/bench/exporter/status-query-exporter

SOURCE_PORTS=$scratch/ports "$bench/every-address-stand-in" 0 12 64 >"$scratch/stand-in.port" &
stop_at_exit "$!" every-address-stand-in
wait_for 10 "the stand-in" test -s "$scratch/stand-in.port"
port=$(cat "$scratch/stand-in.port")

# start PROGRAM [FLAGS...]: sets exporter_pid and exporter_port.
start() {
    start_exporter_program "$scratch/exporter.log" "$1" --runtime.threads="$threads" "${@:2}"
}

# row NAME PATH EXPECT: a row of the load generator against exporter_port,
# with the datagrams the exporter sent over it, a second.
row() {
    local line before
    before=$(probes_sent "http://127.0.0.1:$exporter_port")
    line=$("$load" 127.0.0.1 "$exporter_port" "$2" "$connections" 100000000 "$seconds" "$3")
    rate=$(field "$line" rate)
    echo "| $1 | $rate | $(field "$line" p50_ms) ms | $(field "$line" p99_ms) ms | $(field "$line" failed) |" \
        "$(per_second $(($(probes_sent "http://127.0.0.1:$exporter_port") - before)) "$line") |"
}

echo "$connections keep-alive connections, $threads threads, ${seconds} s a row:"
echo
echo "| what | per second | p50 | p99 | failed | datagrams sent a second |"
echo "|---|---:|---:|---:|---:|---:|"
measure_limit "$port" "$connections" "$threads" "$seconds"
echo "| minimal HTTP server | $http_rate | $(field "$http_line" p50_ms) ms |" \
    "$(field "$http_line" p99_ms) ms | $(field "$http_line" failed) | |"
echo "| bare UDP loop ($((connections / threads)) in flight a thread) | $udp_rate | | | | $udp_rate |"

start "$exporter"
row "exporter, a target each" "/probe?target=DISTINCT:$port" "probe_success 1"
distinct_rate=$rate
row "exporter, one target (shared probes)" "/probe?target=127.0.0.1:$port" "probe_success 1"
stop_pid "$exporter_pid" exporter
if [ -n "${BASELINE:-}" ]; then
    start "$BASELINE"
    row "baseline, a target each" "/probe?target=DISTINCT:$port" "probe_success 1"
    baseline_rate=$rate
    row "baseline, one target (shared probes)" "/probe?target=127.0.0.1:$port" "probe_success 1"
    stop_pid "$exporter_pid" exporter
fi
echo
echo "The limit (the lesser of the two): $limit a second; the exporter, a target each:" \
    "$(awk -v a="$distinct_rate" -v b="$limit" 'BEGIN { printf "%.2f", a / b }') of it (goal: at least 0.3)."
if [ -n "${BASELINE:-}" ]; then
    echo "Against the baseline: $(awk -v a="$distinct_rate" -v b="$baseline_rate" 'BEGIN { printf "%.2f", a / b }')x" \
        "(goal: at least 1.5x)."
fi

# calls PROGRAM: the system calls of 20,000 probes, a target each, on one thread.
calls() {
    local program=$1 line
    strace -f -c -o "$scratch/strace" "$program" --web.listen-address=127.0.0.1:0 \
        --runtime.threads=1 2>"$scratch/exporter.log" &
    local traced=$!
    stop_at_exit "$traced" strace
    wait_for 30 "the exporter to listen" exporter_port "$scratch/exporter.log" ||
        fail "the exporter did not start under strace"
    line=$("$load" 127.0.0.1 "$(exporter_port "$scratch/exporter.log")" "/probe?target=DISTINCT:$port" \
        64 20000 120 "probe_success 1")
    [ "$(field "$line" ok)" = 20000 ] || fail "not every traced probe succeeded: $line"
    kill -INT "$(pgrep -P "$traced")"
    wait "$traced" || true
    awk 'NF >= 5 && $NF != "total" && $4 ~ /^[0-9]+$/ { calls[$NF] = $4 }
        END { for (c in calls) if (calls[c] >= 2000) printf "%s %.2f\n", c, calls[c] / 20000 }' \
        "$scratch/strace" | sort -k2 -rn | tr '\n' ';'
    awk 'NF >= 5 && $NF == "total" { printf "total %.1f", $4 / 20000 }' "$scratch/strace"
}
echo
echo "System calls a probe (20,000 probes, a target each, one thread; calls at least one a"
echo "tenth of the probes):"
echo
echo "| exporter | calls a probe |"
echo "|---|---|"
echo "| this build | $(calls "$exporter") |"
if [ -n "${BASELINE:-}" ]; then
    echo "| baseline | $(calls "$BASELINE") |"
fi

# 1,000 probes one after another: their source ports, at the stand-in.
start "$exporter"
: >"$scratch/ports"
line=$("$load" 127.0.0.1 "$exporter_port" "/probe?target=DISTINCT:$port" 1 1000 60 "probe_success 1")
stop_pid "$exporter_pid" exporter
distinct_ports=$(sort -u "$scratch/ports" | wc -l)
echo
echo "Source ports of 1,000 probes one after another: $distinct_ports distinct of" \
    "$(wc -l <"$scratch/ports") (goal: at least 95%)."
