#!/usr/bin/env bash
# status-query-exporter probing a target of its own for every request, as a
# poller of many servers does: loopback addresses 127.1.0.0 on, one stand-in
# answering on all of them (bench/every_address_stand_in.cpp), with
# --probe.cache off and on (5 s, so that the kept results fill to
# --probe.cache.max-results while no request finds one young enough); then
# new connections a second, a request each, over plain HTTP and over TLS,
# and the time to each first answer. BASELINE=PROGRAM runs the distinct
# rows again against another build of the exporter, in the same run; the
# limit (a minimal HTTP server and a bare UDP loop) is measured beside them.
# CONNECTIONS (default 64) and SECONDS_PER_ROW (default 10) set the load;
# needs curl.
# Prints Markdown tables.
set -euo pipefail
cd "$(dirname "$0")/.."
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_ROW:-10}
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
# shellcheck source=scripts/certificates.sh
source scripts/certificates.sh
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
load=build/bench/bench/exporter-load
exporter=build/bench/exporter/status-query-exporter

build/bench/bench/every-address-stand-in 0 12 64 >"$scratch/stand-in.port" &
stop_at_exit "$!" every-address-stand-in
wait_for 10 "the stand-in" test -s "$scratch/stand-in.port"
port=$(cat "$scratch/stand-in.port")

# start PROGRAM [FLAGS...]: sets exporter_pid and exporter_port.
start() {
    start_exporter_program "$scratch/exporter.log" "$1" "${@:2}"
}

# distinct NAME PROGRAM [FLAGS...]: a row of distinct targets; sets rate.
distinct() {
    local name=$1 line
    shift
    start "$@"
    line=$("$load" 127.0.0.1 "$exporter_port" "/probe?target=DISTINCT:$port" "$connections" \
        100000000 "$seconds" "probe_success 1")
    rate=$(field "$line" rate)
    local sent
    sent=$(probes_sent "http://127.0.0.1:$exporter_port")
    stop_pid "$exporter_pid" exporter
    echo "| $name | $rate | $(field "$line" p50_ms) ms | $(field "$line" p99_ms) ms | $(field "$line" failed) |" \
        "$(per_second "$sent" "$line") |"
}

echo "Distinct targets, $connections keep-alive connections, ${seconds} s a row:"
echo
echo "| exporter | probes/s | p50 | p99 | failed | datagrams sent/s |"
echo "|---|---:|---:|---:|---:|---:|"
distinct "no cache" "$exporter"
off=$rate
distinct "--probe.cache=5s" "$exporter" --probe.cache=5s
on=$rate
if [ -n "${BASELINE:-}" ]; then
    distinct "baseline, no cache" "$BASELINE"
    distinct "baseline, --probe.cache=5s" "$BASELINE" --probe.cache=5s
fi
measure_limit "$port" "$connections" 4 "$seconds"
echo
echo "The limit in this run: $limit a second (a minimal keep-alive HTTP server $http_rate," \
    "a bare UDP loop $udp_rate, four threads each); without the cache the exporter is" \
    "$(awk -v a="$off" -v b="$limit" 'BEGIN { printf "%.2f", a / b }') of it."
echo "With the cache: $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.2f", a / b }') of the rate" \
    "without (goal: at least 0.8)."

# first_answer SCHEME: the median over 21 new connections made by curl of the
# time from the connection's readiness (the handshake's end, over TLS) to
# the answer's first byte.
first_answer() {
    local scheme=$1 i
    for i in $(seq 1 21); do
        curl -s -o /dev/null --cacert "$scratch/ca.crt" \
            -w '%{time_connect} %{time_appconnect} %{time_starttransfer}\n' \
            "$scheme://127.0.0.1:$exporter_port/-/healthy"
    done | awk '{ ready = $2 > 0 ? $2 : $1; print ($3 - ready) * 1000 }' | sort -n | sed -n 11p
}

# fresh NAME PROGRAM [FLAGS...]: a row of new connections, a request each,
# a target each.
fresh() {
    local name=$1 line scheme=http
    shift
    start "$@"
    line=$(FRESH_CONNECTIONS=1 "$load" 127.0.0.1 "$exporter_port" "/probe?target=DISTINCT:$port" \
        16 100000000 "$seconds" "probe_success 1")
    [ -z "${TLS_CA:-}" ] || scheme=https
    local first sent
    first=$(first_answer "$scheme")
    sent=$(probes_sent "$scheme://127.0.0.1:$exporter_port" --cacert "$scratch/ca.crt")
    stop_pid "$exporter_pid" exporter
    echo "| $name | $(field "$line" rate) | $(per_second "$sent" "$line") | $(field "$line" p50_ms) ms |" \
        "$(field "$line" p99_ms) ms | $(field "$line" failed) | $first ms |"
}

make_certificates "$scratch" || exit 1
printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n' >"$scratch/web.yml"
echo
echo "New connections, a probe each, 16 clients, ${seconds} s a row (time from the connect to the"
echo "answer); and curl's first answer on a new connection, from its handshake's end (median of 21):"
echo
echo "| connections | per second | datagrams sent/s | p50 | p99 | failed | first answer (curl) |"
echo "|---|---:|---:|---:|---:|---:|---:|"
fresh "plain HTTP" "$exporter"
TLS_CA=$scratch/ca.crt fresh "TLS 1.3, ECDSA P-256" "$exporter" --web.config.file="$scratch/web.yml"
if [ -n "${BASELINE:-}" ]; then
    fresh "baseline, plain HTTP" "$BASELINE"
    TLS_CA=$scratch/ca.crt fresh "baseline, TLS 1.3, ECDSA P-256" "$BASELINE" \
        --web.config.file="$scratch/web.yml"
fi
