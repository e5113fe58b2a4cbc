#!/usr/bin/env bash
# The guide's "Scaling out", stood up on loopback and checked claim by claim:
# three site exporters, each with its servers file and allow-list, before
# SERVERS stand-in servers (default 1000, one a loopback address, a tenth of
# them silent); three shards by hashmod over /sd, each a high-availability
# pair of Debian's Prometheus, with the guide's configuration. It checks
# that every server is scraped by one shard and one only, through its own
# site's exporter, with about one datagram a round from each pair; the
# probes in flight against the guide's rule; a central Prometheus
# federating the shards' sums and counts, and another fed by an agent's
# remote write; then a shard restarted while a site's exporter is down,
# which comes back without that site's targets and with
# StatusQueryTargetsFalling pending, while one reading copies of the
# servers files with file_sd_configs has them all. It prints the figures
# bench/README.md records: datagrams per server a round, series per shard,
# each exporter's CPU and memory. Everything listens on loopback; everything
# started is stopped. SCRAPE_INTERVAL (default 4 s) and ROUNDS (default 5)
# set the pace.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/prometheus.sh
source scripts/prometheus.sh
servers=${SERVERS:-1000}
interval=${SCRAPE_INTERVAL:-4}
rounds=${ROUNDS:-5}
echo "== packages"
need_packages "${tool_build_packages[@]}" "${exporter_build_packages[@]}" prometheus curl jq ||
    fail "apt-get install failed"
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

echo "== build"
(cmake --preset package-linux && cmake --build --preset package-linux --target status-query-exporter \
    status-responders) >"$scratch/build.log" 2>&1 || fail "the build failed: $(tail -n 20 "$scratch/build.log")"
exporter_program=build/package-linux/exporter/status-query-exporter
responders=build/package-linux/tests/status-responders

# The guide's timings, scaled to the interval: a timeout of three eighths of
# it (3 s of 15 s would be a fifth, but a limit under a second is too short
# to measure in flight), and a cache of the interval less the timeout.
# Prometheus takes whole milliseconds, the exporter too.
timeout_ms=$((interval * 375))
cache=$((interval * 1000 - timeout_ms))ms
limit=$(awk -v t="$timeout_ms" 'BEGIN { print t / 1000 - 0.5 }')

echo "== $servers stand-in servers and three site exporters"
sites=(eu us asia)
per_site=$(((servers + 2) / 3))
silent=$((per_site / 10))
declare -A exporter_of responders_pid exporter_pid shard_pid
for i in 0 1 2; do
    site=${sites[i]}
    network=127.$((20 + i))
    STATUS_RESPONDERS_COUNTS=$scratch/counts-$site "$responders" "$network.0.1" "$per_site" 5121 12 64 \
        "$silent" >"$scratch/responders-$site.out" 2>&1 &
    stop_at_exit "$!" "the $site stand-in servers"
    responders_pid[$site]=$!
    wait_for 30 "the $site stand-in servers" grep -q '^ready$' "$scratch/responders-$site.out" ||
        fail "the $site stand-in servers did not start: $(cat "$scratch/responders-$site.out")"
    awk -v n="$per_site" -v net="$network" -v site="$site" 'BEGIN {
        print "- labels: {site: " site "}"; print "  targets:"
        for (j = 1; j <= n; j++) printf "    - %s.%d.%d:5121\n", net, int(j / 256), j % 256 }' \
        >"$scratch/servers-$site.yml"
    "$exporter_program" --web.listen-address=127.0.0.1:0 --probe.allow="$network.0.0/16" \
        --servers.file="$scratch/servers-$site.yml" --probe.cache="$cache" 2>"$scratch/exporter-$site.log" &
    stop_at_exit "$!" "the $site exporter"
    exporter_pid[$site]=$!
    wait_for 30 "the $site exporter" exporter_port "$scratch/exporter-$site.log" ||
        fail "the $site exporter did not start: $(cat "$scratch/exporter-$site.log")"
    exporter_of[$site]=127.0.0.1:$(exporter_port "$scratch/exporter-$site.log")
done
servers=$((per_site * 3))
answering=$(((per_site - silent) * 3))
echo "$servers servers, $((silent * 3)) of them silent; exporters: eu ${exporter_of[eu]}," \
    "us ${exporter_of[us]}, asia ${exporter_of[asia]}; interval ${interval}s, timeout ${timeout_ms}ms," \
    "--probe.cache=$cache"

# guide_config HEADING MARK: the guide's block, on this machine's addresses and pace.
guide_config() {
    fenced_after "$1" "$2" | sed -e "s/exporter-eu\.example\.org:10121/${exporter_of[eu]}/g" \
        -e "s/exporter-us\.example\.org:10121/${exporter_of[us]}/g" \
        -e "s/exporter-asia\.example\.org:10121/${exporter_of[asia]}/g" \
        -e "s/scrape_interval: 15s/scrape_interval: ${interval}s/" \
        -e "s/evaluation_interval: 15s/evaluation_interval: 1s/" \
        -e "s/scrape_timeout: 3s/scrape_timeout: ${timeout_ms}ms/" -e "s/refresh_interval: 1m/refresh_interval: 2s/" \
        -e "s|/usr/share/status-query/prometheus/status-query-exporter.rules.yml|$PWD/exporter/status-query-exporter.rules.yml|"
}
# A short lookback: a restarted shard's counts from before the restart are
# gone after it rather than after Prometheus's five minutes.
lookback=--query.lookback-delta=$((interval * 3))s

echo "== three shards, a high-availability pair each"
guide_config "### Shards" hashmod >"$scratch/shard.yml"
grep -q 'action: hashmod' "$scratch/shard.yml" || fail "no sharded configuration in docs/prometheus.md"
declare -A shard_api shard_url
for shard in 0 1 2; do
    for replica in a b; do
        sed -e "s/shard: \"0\"/shard: \"$shard\"/" -e "s/replica: a/replica: $replica/" \
            -e "s/regex: \"0\"/regex: \"$shard\"/" "$scratch/shard.yml" >"$scratch/prometheus-$shard$replica.yml"
        start_prometheus "$shard$replica" "$lookback"
        shard_api[$shard$replica]=$api
        shard_url[$shard$replica]=$prometheus_url
        shard_pid[$shard$replica]=$prometheus_pid
    done
done

# values API EXPR: the values of an instant query, one a line, sorted.
values() {
    curl -sf --get "$1/query" --data-urlencode "query=$2" | jq -r '.data.result[].value[1]' | sort -n
}
# instances API: the probe job's targets of one Prometheus.
instances() {
    curl -sf --get "$1/query" --data-urlencode 'query=up{job="status_query"}' |
        jq -r '.data.result[].metric.instance' | sort
}
all_read() {
    local key total=0 count
    for key in "${!shard_api[@]}"; do
        count=$(values "${shard_api[$key]}" 'count(up{job="status_query"} == 1)')
        total=$((total + ${count:-0}))
    done
    [ "$total" -eq $((servers * 2)) ]
}
wait_for 120 "every server scraped by every pair" all_read ||
    fail "the shards do not scrape every server: $(for k in "${!shard_api[@]}"; do
        echo "$k $(values "${shard_api[$k]}" 'count(up{job="status_query"} == 1)')"
    done)"

echo "== each server in one shard, through its site's exporter"
for replica in a b; do
    for shard in 0 1 2; do
        instances "${shard_api[$shard$replica]}" >"$scratch/instances-$shard$replica"
    done
    [ "$(sort -u "$scratch"/instances-?"$replica" | wc -l)" -eq "$servers" ] ||
        fail "replica $replica's shards do not have every server once"
    [ "$(cat "$scratch"/instances-?"$replica" | wc -l)" -eq "$servers" ] ||
        fail "replica $replica's shards share servers"
done
for shard in 0 1 2; do
    cmp -s "$scratch/instances-${shard}a" "$scratch/instances-${shard}b" ||
        fail "the two replicas of shard $shard scrape other servers"
done
shard_sizes="$(wc -l <"$scratch/instances-0a"), $(wc -l <"$scratch/instances-1a"), $(wc -l <"$scratch/instances-2a")"
echo "every server scraped by one shard of each replica set, the same in both replicas: $shard_sizes"
# Each exporter refuses what is off its site's range, so a probe sent
# through another site's exporter would fail its scrape.
for site in "${sites[@]}"; do
    routed=$(curl -sf --get "${shard_api[0a]}/query" \
        --data-urlencode "query=count by (exporter) (up{job=\"status_query\", site=\"$site\"} == 1)" |
        jq -r '.data.result[] | "\(.metric.exporter) \(.value[1])"')
    if [ "${routed%% *}" != "${exporter_of[$site]}" ] || [ "$(wc -l <<<"$routed")" != 1 ]; then
        fail "the $site servers are not probed through their exporter alone: $routed"
    fi
done
echo "each site's servers probed through its own exporter (__meta_url), none refused"
answered=$(values "${shard_api[0a]}" 'sum(job_site:probe_success:sum)')
for shard in 1 2; do
    answered=$((answered + $(values "${shard_api[${shard}a]}" 'sum(job_site:probe_success:sum)')))
done
[ "$answered" -eq "$answering" ] || fail "$answered servers answer across the shards, not $answering"

echo "== $rounds rounds: the datagrams at the servers, the exporters' load"
# snapshot NAME: every server's datagrams so far, in $scratch/NAME; sets
# snapshot_time to when they were asked for, all at once.
snapshot() {
    local site
    rm -f "$scratch"/counts-{eu,us,asia}
    snapshot_time=$(date +%s.%N)
    for site in "${sites[@]}"; do
        kill -USR1 "${responders_pid[$site]}"
    done
    for site in "${sites[@]}"; do
        wait_for 10 "the $site counts" test -s "$scratch/counts-$site" || fail "no counts from the $site servers"
    done
    cat "$scratch"/counts-{eu,us,asia} >"$scratch/$1"
}
# exporter_figure SITE METRIC: one unlabelled sample of the site exporter's /metrics.
exporter_figure() {
    curl -sf "http://${exporter_of[$1]}/metrics" | awk -v m="$2" '$1 == m { print $2 }'
}
declare -A cpu_before
for site in "${sites[@]}"; do cpu_before[$site]=$(exporter_figure "$site" process_cpu_seconds_total); done
snapshot before
started=$snapshot_time
# The probes in flight, read every 0.2 s through the rounds.
flight_samples=0 flight_sum=0 flight_most=0
deadline=$((SECONDS + interval * rounds))
while [ "$SECONDS" -lt "$deadline" ]; do
    flying=0
    for site in "${sites[@]}"; do
        flying=$((flying + $(exporter_figure "$site" status_query_exporter_probes_in_flight)))
    done
    flight_samples=$((flight_samples + 1)) flight_sum=$((flight_sum + flying))
    [ "$flying" -le "$flight_most" ] || flight_most=$flying
    sleep 0.2
done
snapshot after
elapsed=$(awk -v s="$started" -v e="$snapshot_time" 'BEGIN { print e - s }')
measured_rounds=$(awk -v e="$elapsed" -v i="$interval" 'BEGIN { print e / i }')
# Apart for the servers that answer and the silent ones (the last of each
# site): a pair's second scrape of a silent server that joined the first's
# probe, and still had time when it ended with no reply, asks again.
read -r per_round silent_round least most < <(join "$scratch/before" "$scratch/after" |
    awk -v r="$measured_rounds" -v n="$per_site" -v quiet="$silent" '{
        split($1, part, /[.:]/); j = part[3] * 256 + part[4]; d = $3 - $2
        if (j > n - quiet) { qsum += d; qn++ } else { asum += d; an++ }
        if (NR == 1 || d < lo) lo = d; if (d > hi) hi = d }
        END { printf "%.3f %.3f %d %d\n", asum / an / r, qsum / qn / r, lo, hi }')
echo "datagrams per server a round, for three pairs: $per_round for those that answer, $silent_round" \
    "for the silent ones (each server $least to $most in $measured_rounds rounds)"
awk -v p="$per_round" 'BEGIN { exit !(p >= 0.95 && p <= 1.05) }' ||
    fail "$per_round datagrams per server a round: the cache does not make a pair's two scrapes one"
awk -v p="$silent_round" 'BEGIN { exit !(p >= 0.95 && p <= 2.05) }' ||
    fail "$silent_round datagrams per silent server a round: more than the pair's two scrapes"
[ "$least" -ge $((rounds - 1)) ] || fail "a server got only $least datagrams in $rounds rounds"

# The guide's rule, for two Prometheus servers: servers x silent x limit / interval each.
flight_mean=$(awk -v s="$flight_sum" -v n="$flight_samples" 'BEGIN { printf "%.1f", s / n }')
flight_rule=$(awk -v n="$servers" -v s="$((silent * 3))" -v l="$limit" -v i="$interval" \
    'BEGIN { printf "%.1f", s * l / i }')
echo "probes in flight over the three exporters: $flight_mean on average, $flight_most at most;" \
    "the guide's rule gives $flight_rule for each Prometheus of a pair"
awk -v m="$flight_mean" -v r="$flight_rule" 'BEGIN { exit !(m >= 0.5 * r && m <= 2 * r) }' ||
    fail "$flight_mean probes in flight on average, off the guide's $flight_rule for each of two pollers"

echo "| site | listed servers | CPU over the rounds | resident memory | peak resident memory |"
echo "|---|---:|---:|---:|---:|"
for site in "${sites[@]}"; do
    cpu=$(awk -v a="${cpu_before[$site]}" -v b="$(exporter_figure "$site" process_cpu_seconds_total)" \
        -v e="$elapsed" 'BEGIN { printf "%.3f", (b - a) / e }')
    rss=$(exporter_figure "$site" process_resident_memory_bytes)
    peak=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/${exporter_pid[$site]}/status")
    printf '| %s | %s | %s of a core | %.1f MB | %.1f MB |\n' "$site" "$per_site" "$cpu" \
        "$(awk -v b="$rss" 'BEGIN { print b / 1e6 }')" "$(awk -v k="$peak" 'BEGIN { print k * 1024 / 1e6 }')"
    awk -v b="$rss" -v n="$per_site" 'BEGIN { exit !(b <= 30e6 + n * 1024) }' ||
        fail "the $site exporter holds $rss bytes, more than 30 MB and 1 KB a listed server"
done
echo "| shard | replica | targets | series in memory | resident memory |"
echo "|---|---|---:|---:|---:|"
for shard in 0 1 2; do
    for replica in a b; do
        curl -sf "${shard_url[$shard$replica]}/metrics" >"$scratch/shard-metrics"
        printf '| %s | %s | %s | %s | %.0f MB |\n' "$shard" "$replica" "$(wc -l <"$scratch/instances-$shard$replica")" \
            "$(awk '$1 == "prometheus_tsdb_head_series" { print $2 }' "$scratch/shard-metrics")" \
            "$(awk '$1 == "process_resident_memory_bytes" { print $2 / 1e6 }' "$scratch/shard-metrics")"
    done
done

echo "== the Grafana dashboard's queries, on a shard"
dashboard=integrations/prometheus/status-query-dashboard.json
# Grafana's variables as "All" and its rate window as four scrape intervals;
# a variable's label_values(SERIES, LABEL) as the query Grafana makes of it.
grafana_queries() {
    # shellcheck disable=SC2016 # Grafana's variables, not the shell's
    jq -r '(.panels[] | select(.targets) | .title as $title | .targets[] | "\($title)\t\(.expr)"),
        (.templating.list[] | select(.type == "query") | "variable \(.name)\t\(.definition)")' "$dashboard" |
        sed -e 's/\$site/.*/g' -e 's/\$instance/.*/g' -e "s/\\\$__rate_interval/$((interval * 4))s/g" \
            -e 's/label_values(\(.*\), \([a-z_]*\))$/group by (\2) (\1)/'
}
panel_queries=0
while IFS=$'\t' read -r title expr; do
    result=$(curl -sf --get "${shard_api[0a]}/query" --data-urlencode "query=$expr") ||
        fail "the dashboard's '$title' is no query Prometheus takes: $expr"
    [ "$(jq '.data.result | length' <<<"$result")" -gt 0 ] || fail "the dashboard's '$title' finds nothing: $expr"
    panel_queries=$((panel_queries + 1))
done < <(grafana_queries)
[ "$panel_queries" -gt 0 ] || fail "only $panel_queries queries read from $dashboard"
echo "each of the dashboard's $panel_queries queries (panels and variables) returns data"

echo "== the shards' sums and counts, federated"
guide_config "### Summaries in one place" /federate >"$scratch/prometheus-central.yml"
grep -q 'honor_labels: true' "$scratch/prometheus-central.yml" || fail "no federation in docs/prometheus.md"
targets=$(for key in 0a 0b 1a 1b 2a 2b; do echo "          - ${shard_url[$key]#http://}"; done)
awk -v targets="$targets" '/prometheus-[0-9][ab]\.example\.org/ { if (!done) print targets; done = 1; next }
    { print }' "$scratch/prometheus-central.yml" >"$scratch/central.yml"
printf 'global:\n  scrape_interval: %ss\n' "$interval" | cat - "$scratch/central.yml" >"$scratch/prometheus-central.yml"
start_prometheus central
central=$api
# The guide's two central queries, as it writes them.
query_lines=$(awk '/^### Summaries in one place$/ { after = 1; next }
    after && /^```/ { if (inside) { if (plain) exit; inside = 0; next } inside = 1; plain = ($0 == "```"); next }
    inside && plain { print }' docs/prometheus.md)
site_counts=$(head -n 1 <<<"$query_lines")
site_share=$(tail -n +2 <<<"$query_lines" | tr -d '\n')
[[ "$site_counts" == *job_site:up:count* && "$site_share" == *job_site:probe_success:sum* ]] ||
    fail "no central queries in docs/prometheus.md: $query_lines"
by_site() {
    curl -sf --get "$central/query" --data-urlencode "query=$1" |
        jq -r '.data.result[] | "\(.metric.site) \(.value[1])"' | sort
}
expected_counts=$(printf 'asia %s\neu %s\nus %s\n' "$per_site" "$per_site" "$per_site")
federated() { [ "$(by_site "$site_counts")" = "$expected_counts" ]; }
wait_for 60 "the federated counts" federated ||
    fail "the central counts by site are '$(by_site "$site_counts")', not '$expected_counts'"
share=$(by_site "$site_share" | awk '{ print $2 }' | sort -u)
awk -v s="$share" -v a="$((per_site - silent))" -v n="$per_site" 'BEGIN { d = s - a / n; exit !(d * d < 1e-12) }' ||
    fail "the central share answering is '$share', not $((per_site - silent)) of $per_site"
echo "the central Prometheus adds up the shards' federated sums and counts: $per_site servers a site, $share answering"

echo "== an agent's remote write"
printf 'global:\n  evaluation_interval: 1s\nrule_files:\n  - %s\n' "$PWD/exporter/status-query-exporter.rules.yml" \
    >"$scratch/prometheus-receiver.yml"
start_prometheus receiver --web.enable-remote-write-receiver
receiver=$api
guide_config "### Agent mode and remote write" remote_write |
    sed "s|http://prometheus-central.example.org:9090|${receiver%/api/v1}|" >"$scratch/prometheus-agent.yml"
grep -q '^remote_write:' "$scratch/prometheus-agent.yml" || fail "no agent configuration in docs/prometheus.md"
start_prometheus agent --enable-feature=agent
written() {
    [ "$(values "$receiver" 'job_site:up:sum{site="asia"}')" = "$per_site" ] &&
        [ "$(values "$receiver" 'job_site:probe_success:sum{site="asia"}')" = "$((per_site - silent))" ]
}
wait_for 90 "the agent's samples at the receiver" written ||
    fail "the receiver's rules give '$(values "$receiver" 'job_site:up:sum')', not $per_site asia targets"
echo "the agent's samples reach the receiver, whose rules count $per_site asia servers, $((per_site - silent)) answering"

echo "== a shard restarted while a site's exporter is down"
stop_pid "${exporter_pid[asia]}" "the asia exporter"
stop_pid "${shard_pid[0a]}" "Prometheus 0a"
start_prometheus 0a "$lookback"
restarted=$api
# alerts API NAME: "LABEL-VALUES state" lines of one alert, from the rules' own view.
alerts() {
    curl -sf "$1/rules" | jq -r --arg name "$2" '.data.groups[].rules[] | select(.name == $name) |
        .alerts[] | "\(.labels.site // .labels.exporter // .labels.instance) \(.state)"' | sort
}
# Its samples from before the restart last the lookback.
no_asia() { [ -z "$(values "$restarted" 'count(up{site="asia"})')" ]; }
wait_for $((interval * 3 + 30)) "the restarted shard without asia's targets" no_asia ||
    fail "the restarted shard has asia's targets: $(curl -sf "$restarted/targets" | jq -c '.data.activeTargets | length')"
falling() { alerts "$restarted" StatusQueryTargetsFalling | grep -q '^asia '; }
wait_for $((interval * 6 + 30)) "StatusQueryTargetsFalling for asia" falling ||
    fail "the restarted shard has no StatusQueryTargetsFalling for asia: $(alerts "$restarted" StatusQueryTargetsFalling)"
[ "$(values "${shard_api[0b]}" 'count(up{site="asia"} == 0)')" = "$(grep -c '^127\.22\.' "$scratch/instances-0b")" ] ||
    fail "the shard that stayed up lost asia's targets"
down() { alerts "${shard_api[0b]}" StatusQueryExporterDown | grep -q "^${exporter_of[asia]} "; }
wait_for $((interval * 3 + 10)) "StatusQueryExporterDown for asia" down || fail "no StatusQueryExporterDown for asia"
[ -z "$(alerts "${shard_api[0b]}" StatusQueryScrapeFailing)" ] ||
    fail "the asia outage starts a scrape alert for its servers: $(alerts "${shard_api[0b]}" StatusQueryScrapeFailing)"
echo "restarted, shard 0 has no asia targets and StatusQueryTargetsFalling $(falling && alerts "$restarted" \
    StatusQueryTargetsFalling | awk '$1 == "asia" { print $2 }'); its partner kept them, with" \
    "StatusQueryExporterDown for the asia exporter and no StatusQueryScrapeFailing"

echo "== copies of the servers files, read with file_sd_configs"
mkdir "$scratch/copies"
for site in "${sites[@]}"; do cp "$scratch/servers-$site.yml" "$scratch/copies/${exporter_of[$site]}.yml"; done
guide_config "### Caveats" file_sd_configs | sed "s|/etc/prometheus/status-query/|$scratch/copies/|" \
    >"$scratch/prometheus-files.yml"
grep -q 'file_sd_configs' "$scratch/prometheus-files.yml" || fail "no file_sd_configs in docs/prometheus.md"
start_prometheus files
files_api=$api
from_files() {
    [ "$(values "$files_api" 'count(up{job="status_query"})')" = "$servers" ] &&
        [ "$(values "$files_api" 'count(up{job="status_query", site="asia"} == 0)')" = "$per_site" ] &&
        [ "$(values "$files_api" 'count(up{job="status_query", site="eu"} == 1)')" = "$per_site" ]
}
wait_for 60 "every server from the copies" from_files ||
    fail "from the copies: '$(values "$files_api" 'count by (site) (up{job="status_query"})')'"
echo "started while the asia exporter is down, it has every server from the copies, asia's scrapes failing"
echo "check-scale: all passed"
