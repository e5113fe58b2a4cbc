#!/usr/bin/env bash
# status-query-exporter under load on loopback, beside a process per probe:
# live probes per second, each request a target of its own, with the
# datagrams sent a second and p50/p99 latency at 1, 64 and 1000 concurrent
# keep-alive connections, against the limit measured in the same run; the same at 64 with 4000 idle connections held
# open; probes of names, each looked up, beside numeric targets; the same 64
# over keep-alive TLS, without and with a password; the tool run
# once per probe (15 at a time); 1000 probes of a silent server at once,
# each to be answered within its limit plus 0.5 s; then, on a fresh
# exporter with the default flags, 10,000 probes of a silent server at once
# (every one answered, 200 or 503) and its peak resident memory. Prints
# Markdown tables.
#
# Run as root: the exporter's names are answered by a stand-in name server
# on 127.53.0.1 port 53, which the exporter finds through a resolv.conf
# mounted over /etc/resolv.conf in a mount namespace of its own. Needs the
# bench preset's build tools, the exporter's libraries and openssl. Every load is
# bounded by a count and a time: COUNT (default 200000) requests or
# SECONDS_PER_LEVEL (default 10) a level; TOOL_RUNS (default 5000) is the
# number of runs of the tool, one probe each.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-200000}
seconds=${SECONDS_PER_LEVEL:-10}
tool_runs=${TOOL_RUNS:-5000}
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
# shellcheck source=scripts/certificates.sh
source scripts/certificates.sh
[ "$(id -u)" -eq 0 ] || fail "run it as root: the stand-in name server binds port 53"
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
load=build/bench/bench/exporter-load

# One stand-in answering on every loopback address, and a target of its own
# for every request: a probe shared by requests for one server answers many
# of them with one datagram, which is not a probe's cost.
build/bench/bench/every-address-stand-in 0 12 64 >"$scratch/stand-in.port" &
stop_at_exit "$!" every-address-stand-in
wait_for 10 "the stand-in" test -s "$scratch/stand-in.port"
server_port=$(cat "$scratch/stand-in.port")
live="/probe?target=DISTINCT:$server_port"
# A name of its own for every request (127-1-0-5.bench.example, answered with
# that address), so that every probe is a lookup and a datagram of its own.
names="/probe?target=DISTINCT_NAME.bench.example:$server_port"

build/bench/tests/stub-name-server 127.53.0.1 >"$scratch/name-server.log" &
stop_at_exit "$!" stub-name-server
wait_for 10 "the stand-in name server" grep -q ready "$scratch/name-server.log"
printf 'nameserver 127.53.0.1\n' >"$scratch/resolv.conf"

# start_exporter [FLAGS...]: sets exporter_pid and exporter_port.
start_exporter() {
    exporter_pid=
    # shellcheck disable=SC2016 # the inner shell expands them
    unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh \
        "$scratch/resolv.conf" build/bench/exporter/status-query-exporter \
        --web.listen-address=127.0.0.1:0 "$@" 2>"$scratch/exporter.log" &
    exporter_pid=$!
    stop_at_exit "$exporter_pid" exporter
    if ! wait_for 30 "the exporter to listen" exporter_port "$scratch/exporter.log"; then
        cat "$scratch/exporter.log" >&2
        exit 1
    fi
    exporter_port=$(exporter_port "$scratch/exporter.log")
}

# sent: the exporter's datagrams so far, over TLS_CA and AUTHORIZATION when set.
sent() {
    if [ -n "${TLS_CA:-}" ]; then
        probes_sent "https://127.0.0.1:$exporter_port" --cacert "$TLS_CA" \
            ${AUTHORIZATION:+-H "Authorization: $AUTHORIZATION"}
    else
        probes_sent "http://127.0.0.1:$exporter_port"
    fi
}

# row NAME PATH CONNECTIONS EXPECT: one table row, with the datagrams the
# exporter sent a second over it; sets rate.
row() {
    local line before
    before=$(sent)
    line=$("$load" 127.0.0.1 "$exporter_port" "$2" "$3" "$count" "$seconds" "$4")
    rate=$(field "$line" rate)
    echo "| $1 | $3 | $rate | $(per_second $(($(sent) - before)) "$line") |" \
        "$(field "$line" p50_ms) ms | $(field "$line" p99_ms) ms | $(field "$line" failed) |"
}

# What this machine can do of the exporter's work at all, in this run, at the
# 64 connections the other rows are measured against, on the exporter's four
# threads.
measure_limit "$server_port" 64 4 "$seconds"

start_exporter
# Warm up the exporter's pools and the kernel's caches.
"$load" 127.0.0.1 "$exporter_port" "$live" 64 20000 5 "probe_success 1" >/dev/null

echo "| targets, a target each | concurrent requests | probes/s | datagrams sent/s | p50 | p99 | failed |"
echo "|---|---:|---:|---:|---:|---:|---:|"
best=0
for connections in 1 64 1000; do
    row "numeric" "$live" "$connections" "probe_success 1"
    [ "$rate" -le "$best" ] || best=$rate
    [ "$connections" != 64 ] || numeric_rate=$rate
done
IDLE_CONNECTIONS=4000 row "numeric, 4000 idle connections held open" "$live" 64 "probe_success 1"
idle_rate=$rate
row "names, each looked up" "$names" 64 "probe_success 1"
names_rate=$rate

# The same 64 connections over TLS, on a second exporter with a web
# configuration: a certificate alone, then a password as well.
make_certificates "$scratch" || exit 1
plain_pid=$exporter_pid
plain_port=$exporter_port
printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n' >"$scratch/web.yml"
start_exporter --web.config.file="$scratch/web.yml"
TLS_CA=$scratch/ca.crt row "numeric, over TLS" "$live" 64 "probe_success 1"
tls_rate=$rate
stop_pid "$exporter_pid" exporter
# bob:secret, and its bcrypt hash at the usual cost of 10.
# shellcheck disable=SC2016 # a bcrypt hash, not shell
printf 'basic_auth_users:\n  bob: %s\n' '$2y$10$CFNTd9f/ZxF3KrAbGeuEQOlQaqrMp.n3UXjftXaPC8mAyrjpAi8Ru' >>"$scratch/web.yml"
start_exporter --web.config.file="$scratch/web.yml"
TLS_CA=$scratch/ca.crt AUTHORIZATION="Basic Ym9iOnNlY3JldA==" \
    row "numeric, over TLS with a password" "$live" 64 "probe_success 1"
password_rate=$rate
stop_pid "$exporter_pid" exporter
exporter_pid=$plain_pid
exporter_port=$plain_port

echo
echo "The limit in this run, at 64 connections: $limit a second (a minimal keep-alive HTTP server" \
    "$http_rate, a bare UDP loop $udp_rate); the exporter's numeric targets at 64 connections:" \
    "$(awk -v a="$numeric_rate" -v b="$limit" 'BEGIN { printf "%.2f", a / b }') of it."
echo "Over TLS: $(awk -v a="$tls_rate" -v b="$numeric_rate" 'BEGIN { printf "%.0f", 100 * a / b }')%" \
    "of the plain rate, $(awk -v a="$password_rate" -v b="$numeric_rate" 'BEGIN { printf "%.0f", 100 * a / b }')%" \
    "with a password (goal: at least 50%)."
echo "With 4000 idle connections: $(awk -v a="$idle_rate" -v b="$numeric_rate" 'BEGIN { printf "%.0f", 100 * a / b }')%" \
    "of the rate without (goal: at least 90%); names: $(awk -v a="$names_rate" -v b="$numeric_rate" 'BEGIN { printf "%.0f", 100 * a / b }')%" \
    "of the numeric rate (goal: at least 50%)."

# The same probes as a process each: the tool, 15 at a time.
began=$(date +%s.%N)
awk -v n="$tool_runs" -v line="127.0.0.1 $server_port" 'BEGIN { for (i = 0; i < n; i++) print line }' |
    xargs -P 15 -L 1 build/bench/status-query >"$scratch/tool.out"
ended=$(date +%s.%N)
[ "$(grep -c '^users:12 maxusers:64$' "$scratch/tool.out")" = "$tool_runs" ] ||
    fail "a run of the tool did not get the counts"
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
echo "Exporter peak RSS over the runs above: $peak (goal: at most 50 MiB)."
stop_pid "$exporter_pid" exporter

# 10,000 silent probes at once on a fresh exporter with the default flags:
# 4096 are probed, the rest get 503 from the probes' limit or the
# connections'; none may go unanswered.
start_exporter
line=$("$load" 127.0.0.1 "$exporter_port" "/probe?target=127.0.0.1:SILENT_PORT" 10000 10000 60 \
    'reason="timed_out"' 2.5)
peak=$(sed -n 's/^VmHWM:\s*//p' "/proc/$exporter_pid/status")
echo
echo "10,000 probes of a silent server at once (default flags, limit 2 s, goal: every one" \
    "answered, 200 or 503, within 2.5 s; peak RSS at most 100 MiB): $(field "$line" answered)" \
    "answered ($(field "$line" ok) timed_out, $(field "$line" status_503) 503)," \
    "$(( $(field "$line" requests) - $(field "$line" answered) )) without an answer," \
    "slowest $(field "$line" max_ms) ms; exporter peak RSS $peak."
