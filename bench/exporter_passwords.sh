#!/usr/bin/env bash
# A wrong-password flood against status-query-exporter with basic_auth_users
# (bcrypt at its usual cost of 10): 64 connections from 127.0.0.2 sending
# wrong passwords, each one new or the same one again, while a right password
# not asked for before comes from 127.0.0.1 once a second. Prints a Markdown
# table: the exporter's CPU over the flood, in cores, and what the right
# passwords got and how long they took. FLOOD_SECONDS (default 10) and
# CONNECTIONS (default 64) set the load.
set -euo pipefail
cd "$(dirname "$0")/.."
flood_seconds=${FLOOD_SECONDS:-10}
connections=${CONNECTIONS:-64}
# shellcheck source=scripts/processes.sh
source scripts/processes.sh
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
tool=build/bench/bench/exporter-passwords
"$tool" config "$scratch/web.yml" $((flood_seconds + 2))

# field LINE NAME: the value of NAME=... in the flood's line.
field() {
    sed -n "s/.* \?$2=\([^ ]*\).*/\1/p" <<<"$1"
}

echo "| wrong passwords | flood requests | exporter CPU | right passwords | 200 | 401 | other | p50 | slowest |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for mode in distinct repeated; do
    build/bench/exporter/status-query-exporter --web.listen-address=127.0.0.1:0 \
        --web.config.file="$scratch/web.yml" 2>"$scratch/exporter.log" &
    pid=$!
    stop_at_exit "$pid" exporter
    wait_for 30 "the exporter to listen" exporter_port "$scratch/exporter.log" ||
        fail "the exporter did not start: $(cat "$scratch/exporter.log")"
    line=$("$tool" flood 127.0.0.1 "$(exporter_port "$scratch/exporter.log")" "$pid" \
        "$flood_seconds" "$connections" "$mode")
    stop_pid "$pid" exporter
    printf '| %s | %s | %s cores | %s | %s | %s | %s | %s ms | %s ms |\n' \
        "$([ "$mode" = distinct ] && echo "each one new" || echo "the same one again")" \
        "$(field "$line" flood_requests)" "$(field "$line" cpu_cores)" "$(field "$line" right)" \
        "$(field "$line" right_200)" "$(field "$line" right_401)" "$(field "$line" right_other)" \
        "$(field "$line" right_p50_ms)" "$(field "$line" right_max_ms)"
done
