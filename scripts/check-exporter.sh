#!/usr/bin/env bash
# status-query-exporter in the real software: installs what it needs from
# Debian (Prometheus among it), builds and installs the .deb, checks the
# installed unit with systemd-analyze and the man page with groff, then runs
# the installed exporter against two stand-in servers on loopback and a real
# Prometheus with the scrape config of docs/prometheus.md, and reads
# status_query_users for both targets through Prometheus's HTTP API; then
# the guide's servers file behind /sd, found by a high-availability pair of
# Prometheus servers with the guide's http_sd_configs, its labels read back
# and the datagrams each live server gets a round counted; the servers' page
# rendered by Debian's chromium and read (with a PNG path as the argument,
# its screenshot taken there); the exporter at a route prefix behind
# Debian's nginx with the guide's location, Prometheus reading /sd and
# scraping through it with the guide's scrape config, and the page's links
# read by chromium and followed through it; the same over HTTPS with a password, with
# the web configuration and the scrape config the guide shows; the log as JSON, every line read by jq;
# socket activation by systemd-socket-activate; and the unit's reload, its
# ExecReload commands run as systemd runs them, refusing a file the exporter
# would refuse. promtool checks the rule file and both of the exporter's
# pages; the real Prometheus evaluates every rule, with no alert pending,
# and one whose http_sd_configs trusts another CA has StatusQueryNoTargets. Everything listens on 127.0.0.1
# only, on free ports; everything started is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."


# shellcheck source=scripts/stand-in-server.sh
source scripts/stand-in-server.sh
# shellcheck source=scripts/certificates.sh
source scripts/certificates.sh
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/prometheus.sh
source scripts/prometheus.sh
echo "== packages"
need_packages groff-base systemd \
    prometheus curl jq ca-certificates openssl apache2-utils chromium fonts-dejavu-core nginx ||
    fail "apt-get install failed"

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

# localhost is scraped by name below, and a name passes only when listed.
status-query-exporter --web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8,localhost \
    2>"$scratch/exporter.log" &
stop_at_exit "$!" status-query-exporter
wait_for 30 "the exporter to listen" exporter_port "$scratch/exporter.log" ||
    fail "the exporter did not start: $(cat "$scratch/exporter.log")"
exporter_port=$(exporter_port "$scratch/exporter.log")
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
        -e "s/scrape_timeout: 3s/scrape_timeout: 1s/" "$scratch/scrape.yml"
} >"$scratch/prometheus-plain.yml"

start_prometheus plain

# query EXPR: "instance value" lines of an instant query, sorted.
query() {
    curl -sf --get "$api/query" --data-urlencode "query=$1" |
        jq -r '.data.result[] | "\(.metric.instance) \(.value[1])"' | sort
}

expected=$(printf '127.0.0.1:%s 12\nlocalhost:%s 3\n' "$port_a" "$port_b" | sort)
users_read() { [ "$(query 'status_query_users{job="status_query"}' 2>/dev/null)" = "$expected" ]; }
if ! wait_for 90 "status_query_users for both targets" users_read; then
    tail -n 20 "$scratch/prometheus-plain.log"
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
# The rules join the two jobs on the guide's exporter label.
wait_for 30 "one exporter label on both jobs" has_rows \
    'group by (exporter) (up{job="status_query"}) and on (exporter) up{job="status_query_exporter"}' 1 ||
    fail "the guide's scrape config gives the two jobs no common exporter label"
unhealthy=$(curl -sf "$api/rules" | jq -r '.data.groups[].rules[] | select(.health != "ok") | .name')
[ -z "$unhealthy" ] || fail "rules Prometheus cannot evaluate: $unhealthy"
[ -z "$(query 'ALERTS')" ] || fail "alerts pending with every target answering: $(query 'ALERTS')"

echo "instance:status_query_users:ratio:"
echo "$ratio"

echo "== one list for every poller: the servers file, /sd, a high-availability pair"
STATUS_RESPONDER_QUERIES=$scratch/queries-a start_stand_in "$responder" 12 64 0
listed_a=$stand_in_port
STATUS_RESPONDER_QUERIES=$scratch/queries-b start_stand_in "$responder" 3 8 0
listed_b=$stand_in_port
# A server that takes the query and never answers; and a closed port.
start_stand_in "$responder" 1 1 0
silent=$stand_in_port
kill -STOP "$stand_in_pid"
closed=1
fenced_after "### One list for every poller" servers.yml |
    sed -e "s/server1\.example\.org:5121/127.0.0.1:$listed_a/" -e "s/192\.0\.2\.7:5121/127.0.0.1:$silent/" \
        -e "s/server2\.example\.org/127.0.0.1:$listed_b/" >"$scratch/servers.yml"
printf -- '- targets: [127.0.0.1:%s]\n  labels: {site: lab}\n' "$closed" >>"$scratch/servers.yml"
grep -q "127.0.0.1:$listed_b" "$scratch/servers.yml" || fail "no servers file in docs/prometheus.md"
# One round is 2 s; a result younger than 1.5 s answers the pair's second scrape.
status-query-exporter --web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8 \
    --servers.file="$scratch/servers.yml" --probe.cache=1500ms 2>"$scratch/listed-exporter.log" &
stop_at_exit "$!" "status-query-exporter with the servers file"
wait_for 30 "the exporter with the servers file" exporter_port "$scratch/listed-exporter.log" ||
    fail "the exporter with the servers file did not start: $(cat "$scratch/listed-exporter.log")"
listed_exporter=127.0.0.1:$(exporter_port "$scratch/listed-exporter.log")
fenced_after "### One list for every poller" http_sd_configs >"$scratch/scrape-sd.yml"
grep -q 'http_sd_configs' "$scratch/scrape-sd.yml" || fail "no http_sd_configs in docs/prometheus.md"
pair_apis=()
for replica in a b; do
    {
        printf 'global:\n  external_labels:\n    replica: %s\n' "$replica"
        sed -e "s/127\.0\.0\.1:10121/$listed_exporter/" -e "s/scrape_interval: 30s/scrape_interval: 2s/" \
            -e "s/scrape_timeout: 3s/scrape_timeout: 1s/" -e "s/refresh_interval: 1m/refresh_interval: 2s/" \
            "$scratch/scrape-sd.yml"
    } >"$scratch/prometheus-$replica.yml"
    start_prometheus "$replica"
    pair_apis+=("$api")
done
# labelled EXPR: "instance site value" lines of an instant query, sorted.
labelled() {
    curl -sf --get "$api/query" --data-urlencode "query=$1" |
        jq -r '.data.result[] | "\(.metric.instance) \(.metric.site) \(.value[1])"' | sort
}
listed_users=$(printf '127.0.0.1:%s eu 12\n127.0.0.1:%s us 3\n' "$listed_a" "$listed_b" | sort)
listed_failed=$(printf '127.0.0.1:%s eu 0\n127.0.0.1:%s lab 0\n' "$silent" "$closed" | sort)
listed_read() {
    [ "$(labelled 'status_query_users{job="status_query"}' 2>/dev/null)" = "$listed_users" ] &&
        [ "$(labelled 'probe_success{job="status_query"} == 0' 2>/dev/null)" = "$listed_failed" ]
}
for api in "${pair_apis[@]}"; do
    if ! wait_for 90 "every listed server in $api, with its labels" listed_read; then
        tail -n 20 "$scratch"/prometheus-[ab].log
        fail "Prometheus from /sd: '$(labelled 'probe_success' || true)'"
    fi
done
echo "both Prometheus servers found every listed server on /sd, with its labels:"
echo "$listed_users"
echo "$listed_failed"

# Datagrams at the stand-in servers over six rounds of the pair's scrapes.
queries() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }
requests() {
    curl -sf "http://$listed_exporter/metrics" |
        awk '$1 ~ /^status_query_exporter_probes_total[{]/ { sum += $2 } END { print sum + 0 }'
}
before_a=$(queries "$scratch/queries-a") before_b=$(queries "$scratch/queries-b") before=$(requests)
sleep 12
sent_a=$(($(queries "$scratch/queries-a") - before_a))
sent_b=$(($(queries "$scratch/queries-b") - before_b))
asked=$(($(requests) - before))
echo "six rounds of two Prometheus servers: $asked probe requests for the four servers," \
    "$sent_a and $sent_b datagrams at the two live ones"
for sent in "$sent_a" "$sent_b"; do
    if [ "$sent" -lt 5 ] || [ "$sent" -gt 7 ]; then
        fail "$sent datagrams in six rounds, not one a round"
    fi
done
[ "$asked" -ge 40 ] || fail "only $asked probe requests: the pair did not both scrape"

echo "== the servers' page in chromium"
# A browser of its own: a new profile, nothing fetched but the page.
browse() {
    local sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox) # chromium will not run as root with it
    timeout 60 chromium --headless --disable-gpu --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --disable-extensions --hide-scrollbars \
        --user-data-dir="$scratch/chromium" "${sandbox[@]}" "$@" 2>>"$scratch/chromium.log"
}
browse --dump-dom "http://$listed_exporter/" >"$scratch/page.html" ||
    fail "chromium could not load the page: $(tail -n 5 "$scratch/chromium.log")"
# row TARGET: the text of the rendered row of one server, its cells apart.
row() {
    tr -d '\n' <"$scratch/page.html" | grep -o "<tr class=\"server\"><td class=\"target\">$1</td>.*" |
        sed -e 's|</tr>.*||' -e 's/<[^>]*>/ /g' -e 's/  */ /g'
}
for expected in "127.0.0.1:$listed_a site=eu 12 of 64 complete" "127.0.0.1:$silent site=eu - timed_out" \
    "127.0.0.1:$listed_b site=us 3 of 8 complete" "127.0.0.1:$closed site=lab - receive_failed"; do
    shown=$(row "${expected%% *}")
    [[ "$shown" == *" $expected "* ]] || fail "the page shows '$shown', not '$expected ...'"
    echo "the page shows:$shown"
done
# A first look at a fresh exporter, whose servers nobody has probed: what
# answers at once is shown, and the page comes back in 2 s for the rest.
status-query-exporter --web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8 \
    --servers.file="$scratch/servers.yml" 2>"$scratch/fresh-exporter.log" &
fresh_pid=$!
stop_at_exit "$fresh_pid" "the fresh exporter"
wait_for 30 "the fresh exporter" exporter_port "$scratch/fresh-exporter.log" ||
    fail "the fresh exporter did not start: $(cat "$scratch/fresh-exporter.log")"
browse --dump-dom "http://127.0.0.1:$(exporter_port "$scratch/fresh-exporter.log")/" >"$scratch/page.html" ||
    fail "chromium could not load the fresh exporter's page: $(tail -n 5 "$scratch/chromium.log")"
stop_pid "$fresh_pid" "the fresh exporter"
for expected in "127.0.0.1:$listed_a site=eu 12 of 64 complete" "127.0.0.1:$listed_b site=us 3 of 8 complete" \
    "127.0.0.1:$silent site=eu - not probed yet"; do
    shown=$(row "${expected%% *}")
    [[ "$shown" == *" $expected "* ]] || fail "the first look shows '$shown', not '$expected ...'"
done
grep -q 'http-equiv="refresh" content="2"' "$scratch/page.html" ||
    fail "the first look, a server still pending, does not come back within seconds"
echo "the first look shows the servers that answer at once, and comes back in 2 s for the silent one"
if [ -n "${1:-}" ]; then
    browse --window-size=1000,360 --screenshot="$(realpath "$1")" "http://$listed_exporter/" >/dev/null ||
        fail "chromium took no screenshot"
    echo "the page's picture is in $1"
fi

echo "== behind a reverse proxy: nginx at a route prefix, as the guide shows"
proxy_port=$(free_tcp_port 19480) || fail "no free loopback port for nginx"
proxy=http://127.0.0.1:$proxy_port
# The guide's URL, with the proxy's address here.
external_url=$(grep -o -- '--web.external-url=[^ "]*' docs/prometheus.md | head -n 1)
[ -n "$external_url" ] || fail "no --web.external-url in docs/prometheus.md"
external_url=${external_url//https:\/\/monitoring.example.org/$proxy}
status-query-exporter --web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8 \
    --servers.file="$scratch/servers.yml" "$external_url" 2>"$scratch/proxied-exporter.log" &
stop_at_exit "$!" "status-query-exporter behind nginx"
wait_for 30 "the exporter behind nginx" exporter_port "$scratch/proxied-exporter.log" ||
    fail "the exporter behind nginx did not start: $(cat "$scratch/proxied-exporter.log")"
proxied_exporter=127.0.0.1:$(exporter_port "$scratch/proxied-exporter.log")
# nginx's workers give up root for nobody, who must reach their folders.
nginx_dir=$(mktemp -d)
at_exit rm -rf "$nginx_dir"
chmod 755 "$nginx_dir"
fenced_after "### Behind a reverse proxy" proxy_pass nginx >"$scratch/location.conf"
grep -q 'proxy_pass' "$scratch/location.conf" || fail "no nginx location in docs/prometheus.md"
{
    printf 'pid %s/nginx.pid;\nerror_log %s/error.log;\nworker_processes 1;\nevents {}\nhttp {\n' \
        "$nginx_dir" "$nginx_dir"
    printf '  access_log %s/access.log;\n' "$nginx_dir"
    for temp in client_body proxy fastcgi uwsgi scgi; do
        printf '  %s_temp_path %s/%s;\n' "$temp" "$nginx_dir" "$temp"
    done
    printf '  server {\n    listen 127.0.0.1:%s;\n' "$proxy_port"
    sed -e "s/127\.0\.0\.1:10121/$proxied_exporter/" -e 's/^/    /' "$scratch/location.conf"
    printf '  }\n}\n'
} >"$nginx_dir/nginx.conf"
nginx -t -q -p "$nginx_dir" -e "$nginx_dir/error.log" -c "$nginx_dir/nginx.conf" || fail "nginx -t refused the guide's location"
nginx -p "$nginx_dir" -e "$nginx_dir/error.log" -c "$nginx_dir/nginx.conf" -g 'daemon off;' &
stop_at_exit "$!" nginx
wait_for 30 "nginx" curl -sf -o /dev/null "$proxy/status-query/-/healthy" ||
    fail "nginx did not pass the exporter's pages on: $(cat "$nginx_dir/error.log")"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$proxied_exporter/metrics")" = 404 ] ||
    fail "the exporter served /metrics outside its route prefix"
moved=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "http://$proxied_exporter/")
[ "$moved" = "302 http://$proxied_exporter/status-query/" ] || fail "/ was answered '$moved', not 302 to the prefix"
echo "through nginx at $proxy/status-query/; / redirected to the prefix, /metrics outside it 404"

fenced_after "### Behind a reverse proxy" metrics_path >"$scratch/scrape-proxy.yml"
grep -q 'metrics_path: /status-query/probe' "$scratch/scrape-proxy.yml" ||
    fail "no scrape config behind the proxy in docs/prometheus.md"
{
    printf 'global:\n  scrape_interval: 1s\n'
    sed -e "s|https://monitoring\.example\.org|$proxy|" -e "s/monitoring\.example\.org:443/127.0.0.1:$proxy_port/" \
        -e "s/scheme: https/scheme: http/" -e "s/scrape_interval: 30s/scrape_interval: 1s/" \
        -e "s/scrape_timeout: 3s/scrape_timeout: 1s/" -e "s/refresh_interval: 1m/refresh_interval: 2s/" \
        "$scratch/scrape-proxy.yml"
} >"$scratch/prometheus-proxy.yml"
start_prometheus proxy
if ! wait_for 60 "every listed server through nginx" listed_read; then
    tail -n 20 "$scratch/prometheus-proxy.log"
    fail "Prometheus through nginx: '$(labelled 'probe_success' || true)'"
fi
wait_for 30 "the exporter's own job through nginx" has_rows 'up{job="status_query_exporter"} == 1' 1 ||
    fail "Prometheus cannot scrape /status-query/metrics through nginx"
for asked in "GET /status-query/sd " "GET /status-query/probe?target=127.0.0.1%3A$listed_a " \
    "GET /status-query/metrics "; do
    grep -qF "\"$asked" "$nginx_dir/access.log" || fail "nginx passed on no '$asked'"
done
echo "Prometheus found every listed server on /status-query/sd and probed them through nginx"

browse --dump-dom "$proxy/status-query/" >"$scratch/proxied-page.html" ||
    fail "chromium could not load the page through nginx: $(tail -n 5 "$scratch/chromium.log")"
mapfile -t links < <(grep -o ' href="[^"]*"' "$scratch/proxied-page.html" | sed 's/.*"\(.*\)"/\1/')
[ "${links[*]}" = "/status-query/metrics /status-query/sd" ] ||
    fail "the page through nginx links to '${links[*]}', not under /status-query/"
for link in "${links[@]}"; do
    followed=$(curl -sf "$proxy$link") || fail "the page's link $link does not lead through nginx"
    grep -q "127.0.0.1:$listed_a\|status_query_exporter_build_info" <<<"$followed" ||
        fail "the page's link $link leads to '$followed'"
done
echo "the servers' page through nginx links to ${links[*]}, each leading there"

echo "== over HTTPS, with a password, as the guide shows"
tls=$scratch/tls
mkdir "$tls"
make_certificates "$tls" || exit 1
printf 'check-password' >"$tls/password"
hash=$(htpasswd -nbBC 10 "" check-password | tr -d ':\n')
fenced_after "### TLS and passwords" tls_server_config >"$scratch/web-guide.yml"
grep -q '^basic_auth_users:' "$scratch/web-guide.yml" || fail "no web configuration in docs/prometheus.md"
sed -e "s|/etc/ssl/certs/exporter.example.org.pem|$tls/server.crt|" \
    -e "s|/etc/ssl/private/exporter.example.org.key|$tls/server.key|" \
    -e "s|prometheus: .*|prometheus: $hash|" "$scratch/web-guide.yml" >"$tls/web.yml"
status-query-exporter --web.listen-address=127.0.0.1:0 --web.config.file="$tls/web.yml" \
    --servers.file="$scratch/servers.yml" --log.format=json --log.level=debug 2>"$scratch/tls-exporter.log" &
stop_at_exit "$!" "status-query-exporter over TLS"
tls_pid=$!
json_port() {
    jq -r 'select(.msg == "listening on") | .address' "$scratch/tls-exporter.log" 2>/dev/null |
        sed -n 's/.*:\([0-9]*\)$/\1/p' | grep .
}
wait_for 30 "the exporter over TLS to listen" json_port ||
    fail "the exporter over TLS did not start: $(cat "$scratch/tls-exporter.log")"
tls_exporter=127.0.0.1:$(json_port)
code() { curl -s -o /dev/null -w '%{http_code}' --cacert "$tls/ca.crt" "$@"; }
[ "$(code "https://$tls_exporter/-/healthy")" = 401 ] || fail "HTTPS without a password was served"
[ "$(code -u prometheus:wrong "https://$tls_exporter/-/healthy")" = 401 ] ||
    fail "HTTPS with a wrong password was served"
[ "$(code -u prometheus:check-password "https://$tls_exporter/-/healthy")" = 200 ] ||
    fail "HTTPS with the right password was not served"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$tls_exporter/-/healthy")" = 400 ] ||
    fail "plain HTTP to the TLS port was not refused"
echo "the guide's web configuration: 401 without or with a wrong password, 200 with it, 400 for plain HTTP"

fenced_after "### TLS and passwords" "scheme: https" >"$scratch/scrape-tls.yml"
grep -q 'scheme: https' "$scratch/scrape-tls.yml" || fail "no HTTPS scrape config in docs/prometheus.md"
{
    printf 'global:\n  scrape_interval: 1s\n'
    sed -e "s/job_name: status_query$/job_name: status_query_tls/" \
        -e "s/server1\.example\.org:5121/127.0.0.1:$port_a/" \
        -e "s|/etc/prometheus/status-query-exporter.password|$tls/password|" \
        -e "s|/etc/prometheus/exporter-ca.pem|$tls/ca.crt|" \
        -e "s/exporter\.example\.org:10121/$tls_exporter/" "$scratch/scrape-tls.yml"
} >"$scratch/prometheus-tls.yml"
start_prometheus tls
tls_users() { [ "$(query 'status_query_users{job="status_query_tls"}' 2>/dev/null)" = "127.0.0.1:$port_a 12" ]; }
if ! wait_for 90 "status_query_users over HTTPS" tls_users; then
    tail -n 20 "$scratch/prometheus-tls.log"
    fail "Prometheus read no status_query_users over HTTPS"
fi
echo "status_query_users over HTTPS with basic_auth and tls_config.ca_file: 127.0.0.1:$port_a 12"

echo "== /sd over HTTPS with a wrong CA: no targets, and StatusQueryNoTargets"
# What Prometheus says of it is nothing: the targets are dropped. The CA is
# another, not the server's certificate, which Go would take as its own root.
mkdir "$scratch/other-ca"
make_certificates "$scratch/other-ca" || exit 1
cat >"$scratch/prometheus-wrongca.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - /usr/share/status-query/prometheus/status-query-exporter.rules.yml
scrape_configs:
  - job_name: status_query
    metrics_path: /probe
    scheme: https
    http_sd_configs:
      - url: https://$tls_exporter/sd
        refresh_interval: 2s
        basic_auth: {username: prometheus, password_file: $tls/password}
        tls_config: {ca_file: $scratch/other-ca/ca.crt}
    relabel_configs:
      - {source_labels: [__address__], target_label: __param_target}
      - {source_labels: [__param_target], target_label: instance}
      - {target_label: __address__, replacement: "$tls_exporter"}
      - {source_labels: [__address__], target_label: exporter}
  - job_name: status_query_exporter
    scheme: https
    basic_auth: {username: prometheus, password_file: $tls/password}
    tls_config: {ca_file: $tls/ca.crt}
    static_configs:
      - targets: ["$tls_exporter"]
    relabel_configs:
      - {source_labels: [__address__], target_label: exporter}
EOF
start_prometheus wrongca
sd_failed() {
    curl -sf "$prometheus_url/metrics" |
        awk '$1 ~ /^prometheus_sd_http_failures_total/ && $2 > 0 { failed = 1 } END { exit !failed }'
}
wait_for 30 "Prometheus to fail to read /sd" sd_failed || fail "Prometheus read /sd through a CA that did not sign it"
no_targets() {
    curl -sf "$api/rules" | jq -e --arg exporter "$tls_exporter" '[.data.groups[].rules[] |
        select(.name == "StatusQueryNoTargets") | .alerts[] | select(.labels.exporter == $exporter)] | length == 1'
}
wait_for 30 "StatusQueryNoTargets" no_targets ||
    fail "no StatusQueryNoTargets for an exporter whose /sd Prometheus cannot trust: $(curl -sf "$api/rules")"
[ -z "$(query 'up{job="status_query"}')" ] || fail "targets came from /sd through a CA that did not sign it"
echo "http_sd_configs with a wrong CA: no target, the exporter scraped, StatusQueryNoTargets pending"

echo "== the JSON log, every line"
curl -s -o /dev/null "http://$exporter/none" || true
stop_pid "$tls_pid" "status-query-exporter over TLS"
jq -e -s 'length > 3 and all(.[]; (.ts | type) == "string" and (.level | type) == "string"
    and (.msg | type) == "string")' "$scratch/tls-exporter.log" >/dev/null ||
    fail "the JSON log has a line jq cannot read, or one without ts, level and msg: $(cat "$scratch/tls-exporter.log")"
jq -e -s 'any(.[]; .msg == "refused a request" and .status == "401")' "$scratch/tls-exporter.log" >/dev/null ||
    fail "the debug log has no line for the refused request"
echo "$(wc -l <"$scratch/tls-exporter.log") JSON lines, each with ts, level and msg"

echo "== socket activation"
activated_port=$(free_tcp_port 19400) || fail "no free loopback port for the socket"
systemd-socket-activate -l "127.0.0.1:$activated_port" status-query-exporter --web.systemd-socket \
    2>"$scratch/activated.log" &
stop_at_exit "$!" "the socket-activated exporter"
served() { curl -sf "http://127.0.0.1:$activated_port/-/ready"; }
wait_for 30 "the socket-activated exporter" served ||
    fail "the exporter did not serve the socket systemd-socket-activate passed: $(cat "$scratch/activated.log")"
grep -q "msg=\"listening on\" address=127.0.0.1:$activated_port" "$scratch/activated.log" ||
    fail "the socket-activated exporter did not say where it listens"
echo "systemd-socket-activate's socket 127.0.0.1:$activated_port served"
echo "== systemctl reload: the unit's ExecReload commands, as systemd runs them"
# No systemd runs here as PID 1, so the commands run as it would run them: in
# their order, $ARGS split into words, $MAINPID the service's, and the first
# that fails failing the reload and skipping the rest.
unit=/usr/lib/systemd/system/status-query-exporter.service
reloading=$scratch/reloading
mkdir "$reloading"
printf 'http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n' >"$reloading/web.yml"
printf -- '- targets: [127.0.0.1:%s]\n' "$port_a" >"$reloading/servers.yml"
ARGS="--web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8 --web.config.file=$reloading/web.yml --servers.file=$reloading/servers.yml"
# shellcheck disable=SC2086 # split into words, as systemd splits $ARGS
status-query-exporter $ARGS 2>"$scratch/reloaded.log" &
stop_at_exit "$!" "the exporter reloaded"
reloaded_pid=$!
wait_for 30 "the exporter to reload" exporter_port "$scratch/reloaded.log" ||
    fail "the exporter to reload did not start: $(cat "$scratch/reloaded.log")"
grep -q '^ExecReload=.*--config.check' "$unit" || fail "the unit does not check the files before a reload"
unit_reload() {
    local line words
    while IFS= read -r line; do
        line=${line//\$MAINPID/$reloaded_pid}
        read -r -a words <<<"${line//\$ARGS/$ARGS}"
        "${words[@]}" || return 1
    done < <(sed -n 's/^ExecReload=//p' "$unit")
}
# signalled PATTERN: the exporter's log has a line for SIGHUP's reading.
signalled() { grep -c "$1" "$scratch/reloaded.log" || true; }
unit_reload 2>"$scratch/reload.err" || fail "the reload of readable files failed: $(cat "$scratch/reload.err")"
wait_for 10 "the exporter to read the files again" grep -q 'msg="read the servers file again"' \
    "$scratch/reloaded.log" || fail "the reload sent no SIGHUP: $(cat "$scratch/reloaded.log")"
printf -- '- targets: [192.0.2.7:5121]\n' >"$reloading/servers.yml"
refused_before=$(signalled 'msg="the servers file could not be read again')
if unit_reload 2>"$scratch/reload.err"; then
    fail "the reload of a servers file off the allow-list succeeded"
fi
grep -q '192.0.2.7:5121: not on the allow-list' "$scratch/reload.err" ||
    fail "the failed reload did not say why: $(cat "$scratch/reload.err")"
sleep 1
[ "$(signalled 'msg="the servers file could not be read again')" = "$refused_before" ] ||
    fail "the failed reload still sent SIGHUP"
kill -0 "$reloaded_pid" || fail "the exporter stopped at the failed reload"
echo "ExecReload: readable files read again on SIGHUP; a refused file fails the reload, saying" \
    "'$(cat "$scratch/reload.err")', and no SIGHUP is sent"
echo "check-exporter: all passed"
