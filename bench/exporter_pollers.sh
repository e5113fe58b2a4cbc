#!/usr/bin/env bash
# Two pollers scraping the same 1000 servers through status-query-exporter,
# as a high-availability pair of Prometheus servers does: the datagrams each
# server gets a round, the pollers together or half a round apart, without
# and with --probe.cache. The servers (bench/exporter_pollers.cpp) answer
# after 20 ms, as over a network. Prints a Markdown table. SERVERS, ROUNDS
# and ROUND_SECONDS (defaults 1000, 5 and 2) set the load.
set -euo pipefail
cd "$(dirname "$0")/.."
servers=${SERVERS:-1000}
rounds=${ROUNDS:-5}
round=${ROUND_SECONDS:-2}
# shellcheck source=scripts/processes.sh
source scripts/processes.sh
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

# row NAME OFFSET CACHE: one table row, on a fresh exporter.
row() {
    local pid line
    build/bench/exporter/status-query-exporter --web.listen-address=127.0.0.1:0 \
        --probe.cache="$3" 2>"$scratch/exporter.log" &
    pid=$!
    stop_at_exit "$pid" exporter
    wait_for 30 "the exporter to listen" exporter_port "$scratch/exporter.log" ||
        fail "the exporter did not start: $(cat "$scratch/exporter.log")"
    line=$(build/bench/bench/exporter-pollers 127.0.0.1 "$(exporter_port "$scratch/exporter.log")" \
        "$servers" "$rounds" "$round" "$2" 20 64) || fail "not every request was answered: $line"
    stop_pid "$pid" exporter
    # shellcheck disable=SC2001 # one field of many
    printf '| %s | %s s | %s | %s | %s | %s |\n' "$1" "$2" "$3" \
        "$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")" \
        "$(sed 's/.*datagrams=\([0-9]*\).*/\1/' <<<"$line")" \
        "$(sed 's/.*per_server_round=\([0-9.]*\).*/\1/' <<<"$line")"
}

half=$(awk -v r="$round" 'BEGIN { print r / 2 }')
cache=$(awk -v r="$round" 'BEGIN { printf "%dms", r * 750 }')
echo "$servers servers, $rounds rounds of $round s, two pollers of 64 connections each:"
echo
echo "| pollers | second poller after | --probe.cache | requests | datagrams | per server a round |"
echo "|---|---:|---:|---:|---:|---:|"
row "together" 0 0
row "half a round apart" "$half" 0
row "half a round apart" "$half" "$cache"
row "together" 0 "$cache"
