#!/usr/bin/env bash
# status-query-exporter under load on loopback, beside a process per probe:
# live probes per second and p50/p99 latency at 1, 64 and 1000 concurrent
# keep-alive connections; the tool run once per probe (15 at a time); 1000
# probes of a silent server at once, each to be answered within its limit
# plus 0.5 s; the exporter's peak resident memory. Prints Markdown tables.
#
# Needs the bench preset's build tools and libboost-dev. Every load is
# bounded by a count and a time: COUNT (default 200000) requests or
# SECONDS_PER_LEVEL (default 10) a level; TOOL_RUNS (default 5000) is the
# number of runs of the tool, one probe each.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-200000}
seconds=${SECONDS_PER_LEVEL:-10}
tool_runs=${TOOL_RUNS:-5000}
# shellcheck source=scripts/stand-in-server.sh
source scripts/stand-in-server.sh
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
load=build/bench/bench/exporter-load

# Eight stand-in servers, the connections spread over them: one alone drops
# queries once a thousand arrive at once (its socket's receive queue holds a
# few hundred), and a dropped query is a 10 s timeout, not a probe's cost.
live=
for _ in 1 2 3 4 5 6 7 8; do
    start_stand_in build/bench/tests/status-responder 12 64 0
    live+="${live:+,}/probe?target=127.0.0.1:$stand_in_port"
done
server_port=$stand_in_port

build/bench/exporter/status-query-exporter --web.listen-address=127.0.0.1:0 \
    2>"$scratch/exporter.log" &
exporter_pid=$!
stop_at_exit "$exporter_pid" exporter
# The very line the port is read from: once it is there, so is the port.
if ! wait_for 30 "the exporter to listen" grep -q "listening on 127\.0\.0\.1:[0-9]" "$scratch/exporter.log"; then
    cat "$scratch/exporter.log" >&2
    exit 1
fi
exporter_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/exporter.log")

# field LINE NAME: the value of NAME=... in a line of the load generator.
field() {
    sed -n "s/.* \?$2=\([^ ]*\).*/\1/p" <<<"$1"
}

# Warm up the exporter's pools and the kernel's caches.
"$load" 127.0.0.1 "$exporter_port" "$live" 64 20000 5 "probe_success 1" >/dev/null

echo "| concurrent requests | probes/s | p50 | p99 | failed |"
echo "|---:|---:|---:|---:|---:|"
best=0
for connections in 1 64 1000; do
    line=$("$load" 127.0.0.1 "$exporter_port" "$live" "$connections" "$count" "$seconds" \
        "probe_success 1")
    rate=$(field "$line" rate)
    echo "| $connections | $rate | $(field "$line" p50_ms) ms | $(field "$line" p99_ms) ms | $(field "$line" failed) |"
    if [ "$rate" -gt "$best" ]; then
        best=$rate
    fi
done

# The same probes as a process each: the tool, 15 at a time.
began=$(date +%s.%N)
awk -v n="$tool_runs" -v line="127.0.0.1 $server_port" 'BEGIN { for (i = 0; i < n; i++) print line }' |
    xargs -P 15 -L 1 build/bench/status-query >"$scratch/tool.out"
ended=$(date +%s.%N)
[ "$(grep -c '^users:12 maxusers:64$' "$scratch/tool.out")" = "$tool_runs" ] ||
    { echo "a run of the tool did not get the counts" >&2; exit 1; }
process_rate=$(awk -v n="$tool_runs" -v a="$began" -v b="$ended" 'BEGIN { printf "%.0f", n / (b - a) }')
echo
echo "Process per probe (status-query, 15 at a time, $tool_runs runs): $process_rate probes/s;" \
    "the exporter's best is $(awk -v a="$best" -v b="$process_rate" 'BEGIN { printf "%.1f", a / b }')x that."

# 1000 silent probes at once, limit 2 s (a 2.5 s scrape timeout less 0.5 s).
line=$("$load" 127.0.0.1 "$exporter_port" "/probe?target=127.0.0.1:SILENT_PORT" 1000 1000 30 \
    'reason="timed_out"' 2.5)
echo
echo "1000 probes of a silent server at once (limit 2 s, goal: each within 2.5 s):" \
    "$(field "$line" ok) answered timed_out, $(field "$line" failed) otherwise," \
    "slowest $(field "$line" max_ms) ms, p50 $(field "$line" p50_ms) ms."

peak=$(sed -n 's/^VmHWM:\s*//p' "/proc/$exporter_pid/status")
echo
echo "Exporter peak RSS over the whole run: $peak (goal: at most 50 MiB)."
