#!/usr/bin/env bash
# status-query-exporter in the real software: installs what it needs from
# Debian (Prometheus among it), builds and installs the .deb, checks the
# installed unit with systemd-analyze and the man page with groff, then runs
# the installed exporter against two stand-in servers on loopback and a real
# Prometheus with the scrape config of docs/prometheus.md, and reads
# status_query_users for both targets through Prometheus's HTTP API.
# promtool checks the rule file and both of the exporter's pages. Everything
# listens on 127.0.0.1 only, on free ports; everything started is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."


# shellcheck source=scripts/stand-in-server.sh
source scripts/stand-in-server.sh
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
echo "== packages"
need_packages groff-base systemd \
    prometheus curl jq ca-certificates || fail "apt-get install failed"

scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

echo "== build and install the .deb"
install_built_package || fail "building or installing the .deb failed"
deb=$built_deb
for file in /usr/bin/status-query-exporter /usr/lib/systemd/system/status-query-exporter.service \
    /etc/default/status-query-exporter /usr/share/man/man1/status-query-exporter.1.gz \
    /usr/share/status-query/prometheus/status-query-exporter.rules.yml; do
    [ -e "$file" ] || fail "the package did not install $file"
done
[ "$(status-query-exporter --version)" = "status-query-exporter $(dpkg-deb -f "$deb" Version)" ] ||
    fail "the installed exporter has another version than its package"
responder=build/package-linux/tests/status-responder
[ -x "$responder" ] || fail "the package build made no $responder"

echo "== the unit and the man page"
rating=$(systemd-analyze security --offline=true --no-pager \
    /usr/lib/systemd/system/status-query-exporter.service 2>&1 | tail -n 1)
echo "$rating"
score=$(sed -n 's/.*exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$rating")
[ -n "$score" ] || fail "systemd-analyze gave no rating"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure is $score, above 2.0"
warnings=$(groff -ww -man -z docs/status-query-exporter.1 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"

echo "== promtool check rules"
promtool check rules /usr/share/status-query/prometheus/status-query-exporter.rules.yml

echo "== two stand-in servers and the exporter"
start_stand_in "$responder" 12 64 0
port_a=$stand_in_port
start_stand_in "$responder" 3 8 0
port_b=$stand_in_port

status-query-exporter --web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8 \
    2>"$scratch/exporter.log" &
stop_at_exit "$!" status-query-exporter
wait_for 30 "the exporter to listen" grep -q "listening on" "$scratch/exporter.log" ||
    fail "the exporter did not start: $(cat "$scratch/exporter.log")"
line=$(grep -m 1 "listening on" "$scratch/exporter.log")
exporter_port=${line##*:}
exporter=127.0.0.1:$exporter_port
echo "exporter on $exporter; stand-in servers on ports $port_a and $port_b"

echo "== promtool check metrics"
for page in "probe?target=127.0.0.1:$port_a" "probe?target=127.0.0.1:1" metrics; do
    curl -sSf "http://$exporter/$page" >"$scratch/page"
    promtool check metrics <"$scratch/page" || fail "promtool check metrics: /$page"
    echo "/$page: no problems"
done

echo "== a real Prometheus"
# The first yaml block of the exporter's section is the scrape config.
awk '/^```yaml$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
    docs/prometheus.md >"$scratch/scrape.yml"
grep -q 'job_name: status_query$' "$scratch/scrape.yml" || fail "no scrape config in docs/prometheus.md"
{
    printf 'global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n'
    printf 'rule_files:\n  - /usr/share/status-query/prometheus/status-query-exporter.rules.yml\n'
    sed -e "s/server1\.example\.org:5121/127.0.0.1:$port_a/" -e "s/192\.0\.2\.7:5121/localhost:$port_b/" \
        -e "s/127\.0\.0\.1:10121/$exporter/" -e "s/scrape_interval: 30s/scrape_interval: 1s/" \
        -e "s/scrape_timeout: 10s/scrape_timeout: 1s/" "$scratch/scrape.yml"
} >"$scratch/prometheus.yml"
promtool check config "$scratch/prometheus.yml" >/dev/null

# Off Prometheus's own 9090, which a real Prometheus here may hold.
prometheus_port=$(free_tcp_port 19090) || fail "no free loopback port for Prometheus"
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$scratch/prometheus.log" 2>&1 &
stop_at_exit "$!" Prometheus
api="http://127.0.0.1:$prometheus_port/api/v1"

# query EXPR: "instance value" lines of an instant query, sorted.
query() {
    curl -sf --get "$api/query" --data-urlencode "query=$1" |
        jq -r '.data.result[] | "\(.metric.instance) \(.value[1])"' | sort
}

expected=$(printf '127.0.0.1:%s 12\nlocalhost:%s 3\n' "$port_a" "$port_b" | sort)
users_read() { [ "$(query 'status_query_users{job="status_query"}' 2>/dev/null)" = "$expected" ]; }
if ! wait_for 90 "status_query_users for both targets" users_read; then
    tail -n 20 "$scratch/prometheus.log"
    fail "Prometheus has status_query_users: '$(query 'status_query_users' || true)', not '${expected}'"
fi
echo "status_query_users through the API:"
echo "$expected"
[ "$(query 'probe_success{job="status_query"}' | awk '{ print $2 }' | sort -u)" = 1 ] ||
    fail "a probe failed in Prometheus"
# The exporter's own job, and the recording rules on what was scraped.
# has_rows EXPR N: the instant query EXPR gives N rows.
has_rows() {
    local result
    result=$(query "$1" 2>/dev/null) && [ -n "$result" ] && [ "$(wc -l <<<"$result")" = "$2" ]
}
wait_for 30 "the exporter's own job" has_rows 'up{job="status_query_exporter"} == 1' 1 ||
    fail "Prometheus cannot scrape the exporter's /metrics"
wait_for 30 "the recording rule" has_rows 'instance:status_query_users:ratio' 2 ||
    fail "the recording rule gave nothing for both targets"
ratio=$(query 'instance:status_query_users:ratio')

echo "instance:status_query_users:ratio:"
echo "$ratio"
echo "check-exporter: all passed"
