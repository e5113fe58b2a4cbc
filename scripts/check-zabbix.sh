#!/usr/bin/env bash
# Tests the Zabbix integration in the real Zabbix 6.0 of Debian 12, all on loopback: the
# agent keys the .deb installs, then the template imported into a Zabbix server that polls
# that agent against the stand-in server, and the HTTP template polling the .deb's exporter.
# Run as root on a fresh Debian 12 with no init system: it installs Debian's packages, builds
# and installs the .deb, starts PostgreSQL, zabbix_server, zabbix_agentd, PHP's web server and
# status-query-exporter by hand and stops them all by PID.
set -euo pipefail
cd "$(dirname "$0")/.."

# Off the defaults (5432, 10050, 10051), since other checks may run the same daemons.
pg_port=15491
agent_port=15050
server_port=15051
web_port=15080
no_agent_port=15052
external_check=/etc/zabbix/externalscripts/status-query-item
db_password=check-zabbix
# A database and role of this check's own, never the ones a real Zabbix may keep here.
db_name=check_zabbix
template_name='Status query by Zabbix agent'
http_template_name='Status query by HTTP'

step() { echo "== $1"; }

# shellcheck source=scripts/stand-in-server.sh
source scripts/stand-in-server.sh

pid_from() { [ -s "$1" ] && head -n 1 "$1"; }

# Everything started is stopped on every exit, in the reverse order of starting.
work=
web_pid='' pg_data='' pg_extra_conf='' frontend_conf_made='' external_check_made='' external_dir_made=''
cleanup() {
    # A stand-in stopped to play a silent server must run again to take its TERM.
    [ -z "${stand_in_pid:-}" ] || kill -CONT "$stand_in_pid" 2>/dev/null || true
    stop_stand_in
    stop_pid "$web_pid" "PHP's web server"
    if [ -n "$work" ]; then
        stop_pid "$(pid_from "$work/zabbix_server.pid")" zabbix_server
        stop_pid "$(pid_from "$work/zabbix_agentd.pid")" zabbix_agentd
    fi
    # PostgreSQL's fast shutdown: SIGINT to the postmaster, whose PID file may be
    # there even when pg_ctlcluster itself failed.
    local pg_pid=
    [ -z "$pg_data" ] || pg_pid=$(pid_from "$pg_data/postmaster.pid" || true)
    if [ -n "$pg_pid" ] && kill -0 "$pg_pid" 2>/dev/null; then
        stop_pid "$pg_pid" postgres INT
    fi
    [ -z "$pg_extra_conf" ] || rm -f "$pg_extra_conf"
    [ -z "$frontend_conf_made" ] || rm -f /etc/zabbix/zabbix.conf.php
    [ -z "$external_check_made" ] || rm -f "$external_check"
    [ -z "$external_dir_made" ] || rmdir /etc/zabbix/externalscripts
    if [ "$exit_status" -ne 0 ] && [ -n "$work" ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] && { echo "--- last lines of $log" >&2; tail -n 15 "$log" >&2; }
        done
    fi
    [ -z "$work" ] || rm -rf "$work"
}
at_exit cleanup

[ "$(id -u)" -eq 0 ] || fail "run it as root: it installs packages and starts daemons"

for port in "$pg_port" "$agent_port" "$server_port" "$web_port"; do
    tcp_port_free "$port" || fail "127.0.0.1:$port is in use; this check needs it"
done

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
step "Debian's packages"
need_packages cmake ninja-build g++ libboost-dev dpkg-dev file \
    zabbix-server-pgsql zabbix-frontend-php php-pgsql php-cli zabbix-agent postgresql \
    curl jq || fail "apt-get install failed"

step "the .deb and the stand-in server"
install_built_package || fail "building or installing the .deb failed"
responder=build/package-linux/tests/status-responder
[ -x "$responder" ] || fail "the package build made no $responder"

agent_keys=/etc/zabbix/zabbix_agentd.conf.d/status-query.conf
[ -f "$agent_keys" ] || fail "the .deb did not install $agent_keys"
grep -qx 'Include=/etc/zabbix/zabbix_agentd.conf.d/\*.conf' /etc/zabbix/zabbix_agentd.conf ||
    fail "Debian's zabbix_agentd.conf no longer includes /etc/zabbix/zabbix_agentd.conf.d/*.conf"
template=/usr/share/status-query/zabbix/template_app_status_query.yaml
[ -f "$template" ] || fail "the .deb did not install $template"
http_template=/usr/share/status-query/zabbix/template_app_status_query_http.yaml
[ -f "$http_template" ] || fail "the .deb did not install $http_template"

work=$(mktemp -d /tmp/check-zabbix.XXXXXX)
chmod 755 "$work"
chown zabbix:zabbix "$work"

step "zabbix_agentd with the package's keys"
# The package's file comes in through the include directory, as in Debian's own agent
# configuration; the rest moves the agent to loopback and a port of its own. The Timeout
# covers a query's worst case, see docs/zabbix.md.
cat >"$work/zabbix_agentd.conf" <<EOF
LogFile=$work/zabbix_agentd.log
PidFile=$work/zabbix_agentd.pid
Server=127.0.0.1
ListenIP=127.0.0.1
ListenPort=$agent_port
Hostname=check-zabbix
Timeout=25
Include=/etc/zabbix/zabbix_agentd.conf.d/*.conf
EOF
zabbix_agentd -c "$work/zabbix_agentd.conf"
wait_for 30 "zabbix_agentd's PID file" pid_from "$work/zabbix_agentd.pid" >/dev/null || exit 1
agent_get() { zabbix_get -s 127.0.0.1 -p "$agent_port" -t 30 -k "$1"; }
wait_for 30 "zabbix_agentd to answer" agent_get agent.ping >/dev/null || exit 1

# expect_key KEY VALUE: the agent, asked over its protocol, gives VALUE for KEY.
expect_key() {
    local value
    value=$(agent_get "$1") || fail "zabbix_get failed for $1"
    [ "$value" = "$2" ] || fail "the agent gave '$value' for $1, not '$2'"
    echo "$1: $value"
}

start_stand_in "$responder" 12 64 0
live=$stand_in_port
expect_key "status.query[127.0.0.1,$live]" "users:12 maxusers:64"
expect_key "status.query.result[127.0.0.1,$live]" "users:12 maxusers:64 ok:1"
# A server that takes the query and never answers: the tool's longest run on an address.
kill -STOP "$stand_in_pid"
expect_key "status.query[127.0.0.1,$live]" "users:0 maxusers:0"
expect_key "status.query.result[127.0.0.1,$live]" "users:0 maxusers:0 ok:0 error:Timed out."
kill -CONT "$stand_in_pid"
stop_stand_in
# No server at all on the port: the query is refused at once.
expect_key "status.query[127.0.0.1,$live]" "users:0 maxusers:0"
expect_key "status.query.result[127.0.0.1,$live]" "users:0 maxusers:0 ok:0 error:recvfrom failed."

# Without a port the query goes to 5121, where a stand-in with other counts answers.
# Another check may hold 5121 for a moment, so the stand-in retries until it is free.
start_default_port() { start_stand_in_on 5121 "$responder" 7 99 4 2>/dev/null; }
wait_for 60 "UDP port 5121 to be free" start_default_port || exit 1
for key in 'status.query[127.0.0.1]' 'status.query[127.0.0.1,]'; do
    expect_key "$key" "users:7 maxusers:99"
done
for key in 'status.query.result[127.0.0.1]' 'status.query.result[127.0.0.1,]'; do
    expect_key "$key" "users:7 maxusers:99 ok:1"
done
wait "$stand_in_pid" || fail "the stand-in on port 5121 did not get its four queries"
stop_stand_in
# The discovery key turns the list into low-level discovery data, and says what is wrong in a list.
expect_key 'status.query.discovery["127.0.0.1:5121, server1.example.org,127.0.0.1:5122"]' \
    '[{"{#HOST}":"127.0.0.1","{#PORT}":"5121"},{"{#HOST}":"server1.example.org","{#PORT}":"5121"},{"{#HOST}":"127.0.0.1","{#PORT}":"5122"}]'
expect_key 'status.query.discovery[""]' '[]'
expect_key 'status.query.discovery["127.0.0.1:0"]' "not a server: '127.0.0.1:0' (the list is host:port,host:port)"
# The key the template tells an answering agent by.
expect_key status.query.version "$(status-query --version)"

step "PostgreSQL and the Zabbix database"
read -r pg_version pg_cluster pg_status < <(pg_lsclusters -h | awk '{ print $1, $2, $4; exit }')
[ -n "${pg_cluster:-}" ] || fail "the postgresql package made no cluster"
# The cleanup stops the cluster it finds running: it must be this script that started it.
[ "$pg_status" = down ] ||
    fail "PostgreSQL $pg_version/$pg_cluster is running ($pg_status); this check starts and stops it itself"
# On loopback and a port of its own, through a file of its own in the cluster's conf.d.
pg_extra_conf=/etc/postgresql/$pg_version/$pg_cluster/conf.d/check-zabbix.conf
printf "port = %s\nlisten_addresses = '127.0.0.1'\n" "$pg_port" >"$pg_extra_conf"
pg_data=$(pg_conftool -s "$pg_version" "$pg_cluster" show data_directory)
pg_ctlcluster "$pg_version" "$pg_cluster" start
as_postgres() { runuser -u postgres -- "$@"; }
# What an earlier run left in the cluster goes first, so that every run starts empty. Each -c
# is a statement of its own: DROP DATABASE runs outside a transaction only.
as_postgres psql -p "$pg_port" -q -v ON_ERROR_STOP=1 -c "SET client_min_messages = warning" \
    -c "DROP DATABASE IF EXISTS $db_name" -c "DROP ROLE IF EXISTS $db_name" \
    -c "CREATE ROLE $db_name LOGIN PASSWORD '$db_password'" || fail "making the role $db_name failed"
as_postgres createdb -p "$pg_port" -O "$db_name" -E UTF8 -T template0 "$db_name" ||
    fail "making the database $db_name failed"
for part in schema images data; do
    zcat "/usr/share/zabbix-server-pgsql/$part.sql.gz" |
        PGPASSWORD=$db_password psql -h 127.0.0.1 -p "$pg_port" -U "$db_name" -d "$db_name" -q \
            -v ON_ERROR_STOP=1 >/dev/null || fail "loading $part.sql.gz failed"
done

step "zabbix_server"
cat >"$work/zabbix_server.conf" <<EOF
LogFile=$work/zabbix_server.log
PidFile=$work/zabbix_server.pid
SocketDir=$work
ListenIP=127.0.0.1
ListenPort=$server_port
DBHost=127.0.0.1
DBPort=$pg_port
DBName=$db_name
DBUser=$db_name
DBPassword=$db_password
Timeout=25
EOF
zabbix_server -c "$work/zabbix_server.conf"
wait_for 30 "zabbix_server's PID file" pid_from "$work/zabbix_server.pid" >/dev/null || exit 1
server_ready() { grep -q "server #0 started \[main process\]" "$work/zabbix_server.log"; }
wait_for 60 "zabbix_server to start" server_ready || exit 1

step "the frontend's API on PHP's web server"
sed -e "s/^\(\$DB\['TYPE'\]\s*=\).*/\1 'POSTGRESQL';/" \
    -e "s/^\(\$DB\['SERVER'\]\s*=\).*/\1 '127.0.0.1';/" \
    -e "s/^\(\$DB\['PORT'\]\s*=\).*/\1 '$pg_port';/" \
    -e "s/^\(\$DB\['DATABASE'\]\s*=\).*/\1 '$db_name';/" \
    -e "s/^\(\$DB\['USER'\]\s*=\).*/\1 '$db_name';/" \
    -e "s/^\(\$DB\['PASSWORD'\]\s*=\).*/\1 '$db_password';/" \
    /usr/share/zabbix/conf/zabbix.conf.php.example >"$work/zabbix.conf.php"
[ -e /etc/zabbix/zabbix.conf.php ] && fail "/etc/zabbix/zabbix.conf.php exists already; this check writes its own"
frontend_conf_made=1
install -m 640 -g www-data "$work/zabbix.conf.php" /etc/zabbix/zabbix.conf.php
php -S "127.0.0.1:$web_port" -t /usr/share/zabbix >"$work/php.log" 2>&1 &
web_pid=$!

# api METHOD PARAMS: the call's result as JSON; fails on an error.
auth=
api() {
    local request response
    request=$(jq -nc --arg method "$1" --argjson params "$2" --arg auth "$auth" \
        '{jsonrpc: "2.0", method: $method, params: $params, id: 1}
         + (if $auth == "" then {} else {auth: $auth} end)')
    response=$(curl -sS --max-time 120 -H 'Content-Type: application/json-rpc' \
        --data-binary "$request" "http://127.0.0.1:$web_port/api_jsonrpc.php") ||
        fail "the API did not answer $1"
    jq -e 'has("result")' <<<"$response" >/dev/null || fail "$1: $(jq -c '.error // .' <<<"$response")"
    jq -c .result <<<"$response"
}
api_up() {
    curl -sf -o /dev/null --max-time 5 -H 'Content-Type: application/json-rpc' \
        -d '{"jsonrpc": "2.0", "method": "apiinfo.version", "params": {}, "id": 1}' \
        "http://127.0.0.1:$web_port/api_jsonrpc.php" 2>/dev/null
}
wait_for 30 "PHP's web server" api_up || exit 1
auth=$(api user.login '{"username": "Admin", "password": "zabbix"}' | jq -r .)
# The database's own host "Zabbix server" polls an agent on the default port, which is
# not this check's: it is switched off.
own_host=$(api host.get '{"filter": {"host": ["Zabbix server"]}}' | jq -r '.[0].hostid // empty')
[ -z "$own_host" ] || api host.update "$(jq -nc --arg id "$own_host" '{hostid: $id, status: 1}')" >/dev/null

step "the template, imported through the API"
import_rules='{"groups": {"createMissing": true},
    "templates": {"createMissing": true, "updateExisting": true},
    "items": {"createMissing": true, "updateExisting": true},
    "triggers": {"createMissing": true, "updateExisting": true},
    "discoveryRules": {"createMissing": true, "updateExisting": true},
    "graphs": {"createMissing": true, "updateExisting": true},
    "templateDashboards": {"createMissing": true, "updateExisting": true},
    "valueMaps": {"createMissing": true, "updateExisting": true}}'
# import_template FILE NAME: FILE imported through the API; prints the id of its template NAME.
import_template() {
    api configuration.import "$(jq -nc --rawfile source "$1" --argjson rules "$import_rules" \
        '{format: "yaml", source: $source, rules: $rules}')" >/dev/null
    api template.get "$(jq -nc --arg name "$2" '{filter: {host: [$name]}}')" | jq -r '.[0].templateid // empty'
}
# described_and_tagged ID: what an administrator finds in both templates: their tags and a
# description on every trigger and trigger prototype.
described_and_tagged() {
    local tags kind undescribed
    tags=$(api template.get "$(jq -nc --arg id "$1" '{templateids: [$id], selectTags: "extend"}')" |
        jq -c '[.[0].tags[] | "\(.tag)=\(.value)"] | sort')
    [ "$tags" = '["class=application","target=status-query"]' ] || fail "the template's tags are $tags"
    for kind in trigger triggerprototype; do
        undescribed=$(api "$kind.get" "$(jq -nc --arg id "$1" '{templateids: [$id], output: ["description", "comments"]}')" |
            jq -r '.[] | select(.comments == "") | .description')
        [ -z "$undescribed" ] || fail "no description on: $undescribed"
    done
}
# graphs_of METHOD ID: the graphs (graph.get) or graph prototypes (graphprototype.get) of
# template ID, each with its items' keys.
graphs_of() {
    api "$1" "$(jq -nc --arg id "$2" '{templateids: [$id], selectItems: ["key_"]}')" |
        jq -c '[.[] | {name, items: [.items[].key_] | sort}]'
}
# trigger_prototypes ID: how many trigger prototypes template ID has.
trigger_prototypes() {
    api triggerprototype.get "$(jq -nc --arg id "$1" '{templateids: [$id]}')" | jq length
}
# dashboard_widgets ID: the widgets of template ID's dashboards, each as its type and the graph
# or graph prototype it shows.
dashboard_widgets() {
    local widgets graphs
    widgets=$(api templatedashboard.get "$(jq -nc --arg id "$1" '{templateids: [$id], selectPages: "extend"}')" |
        jq -c '[.[].pages[].widgets[] | {type, graph: ([.fields[] | select(.name == "graphid") | .value] | first)}]')
    graphs=$(api graph.get "$(jq -nc --arg id "$1" '{templateids: [$id], output: ["graphid", "name"]}')")
    graphs=$(jq -c --argjson prototypes "$(api graphprototype.get "$(jq -nc --arg id "$1" \
        '{templateids: [$id], output: ["graphid", "name"]}')")" '. + $prototypes | map({(.graphid): .name}) | add' <<<"$graphs")
    jq -c --argjson names "$graphs" '[.[] | "\(.type) \($names[.graph])"] | sort' <<<"$widgets"
}
template_id=$(import_template "$template" "$template_name")
[ -n "$template_id" ] || fail "the imported template is not there"
# What an administrator finds in it: tags, a graph, a description on every trigger and prototype.
described_and_tagged "$template_id"
graphs=$(graphs_of graph.get "$template_id")
[ "$graphs" = '[{"name":"Status query: users and max users","items":["status.query.maxusers","status.query.users"]}]' ] ||
    fail "the template's graphs are $graphs"
prototypes=$(trigger_prototypes "$template_id")
[ "$prototypes" = 3 ] || fail "the discovery rule has $prototypes trigger prototypes, not 3"
widgets=$(dashboard_widgets "$template_id")
[ "$widgets" = '["graph Status query: users and max users","graphprototype Status query {#HOST}:{#PORT}: users and max users"]' ] ||
    fail "the template's dashboard shows $widgets"
echo "template: tags, the graph of users and max users, a description on every trigger and prototype, a dashboard"

step "the HTTP template, imported through the API"
http_template_id=$(import_template "$http_template" "$http_template_name")
[ -n "$http_template_id" ] || fail "the imported HTTP template is not there"
described_and_tagged "$http_template_id"
# Nothing in it asks an agent: the discovery and the probes are HTTP agent items (19), the
# counts dependent items (18) on them.
types=$(api discoveryrule.get "$(jq -nc --arg id "$http_template_id" '{templateids: [$id], output: ["type"]}')" |
    jq -c '[.[].type]')
[ "$types" = '["19"]' ] || fail "the HTTP template's discovery rules have the types $types"
prototypes=$(api itemprototype.get "$(jq -nc --arg id "$http_template_id" \
    '{templateids: [$id], output: ["key_", "type", "description"]}')")
types=$(jq -c '[.[] | "\(.key_)=\(.type)"] | sort' <<<"$prototypes")
[ "$types" = '["status.query.maxusers[{#TARGET}]=18","status.query.ok[{#TARGET}]=18","status.query.outcome[{#TARGET}]=18","status.query.probe[{#TARGET}]=19","status.query.users[{#TARGET}]=18"]' ] ||
    fail "the HTTP template's item prototypes are $types"
undescribed=$(jq -r '.[] | select(.description == "") | .key_' <<<"$prototypes")
[ -z "$undescribed" ] || fail "no description on: $undescribed"
# Outside the discovery rule, one item: the exporter's own page, whose trigger every server's depends on.
types=$(api item.get "$(jq -nc --arg id "$http_template_id" '{templateids: [$id], output: ["key_", "type"]}')" |
    jq -c '[.[] | "\(.key_)=\(.type)"]')
[ "$types" = '["status.query.exporter=19"]' ] || fail "the HTTP template has these items outside its discovery rule: $types"
widgets=$(dashboard_widgets "$http_template_id")
[ "$widgets" = '["graphprototype Status query {#TARGET}: users and max users"]' ] ||
    fail "the HTTP template's dashboard shows $widgets"
graphs=$(graphs_of graphprototype.get "$http_template_id")
[ "$graphs" = '[{"name":"Status query {#TARGET}: users and max users","items":["status.query.maxusers[{#TARGET}]","status.query.users[{#TARGET}]"]}]' ] ||
    fail "the HTTP template's graph prototypes are $graphs"
prototypes=$(trigger_prototypes "$http_template_id")
[ "$prototypes" = 3 ] || fail "the HTTP template has $prototypes trigger prototypes, not 3"
echo "HTTP template: HTTP agent and dependent items only, tags, the graph, a description on every prototype, a dashboard"

step "hosts with the template, polled by the server"
start_stand_in "$responder" 12 64 0
group_id=$(api hostgroup.create '{"name": "check-zabbix"}' | jq -r '.groupids[0]')
# create_host NAME USERS_HIGH [AGENT_PORT]: a host on the agent with the template; the macros
# point it at the stand-in server and shorten the interval and the outage window for the test.
create_host() {
    api host.create "$(jq -nc --arg name "$1" --arg group "$group_id" --arg template "$template_id" \
        --arg agent_port "${3:-$agent_port}" --arg port "$stand_in_port" --arg high "$2" '{
        host: $name, groups: [{groupid: $group}], templates: [{templateid: $template}],
        interfaces: [{type: 1, main: 1, useip: 1, ip: "127.0.0.1", dns: "", port: $agent_port}],
        macros: [{macro: "{$STATUS_QUERY.PORT}", value: $port},
                 {macro: "{$STATUS_QUERY.INTERVAL}", value: "5s"},
                 {macro: "{$STATUS_QUERY.DOWN.PERIOD}", value: "20s"},
                 {macro: "{$STATUS_QUERY.USERS.HIGH}", value: $high},
                 {macro: "{$STATUS_QUERY.USERS.HIGH.PERIOD}", value: "20s"}]}')" | jq -r '.hostids[0]'
}
# 12 of 64 users is 18.75 %: above 15 %, below 25 %.
busy_host=$(create_host status-query-busy 15)
calm_host=$(create_host status-query-calm 25)
# One more whose agent is not there at all, so no result reaches the template.
tcp_port_free "$no_agent_port" || fail "127.0.0.1:$no_agent_port is in use; this check needs it closed"
no_agent_host=$(create_host status-query-no-agent 90 "$no_agent_port")
# Two servers on one host through the discovery macro: the one above and another with 30 of 100.
first_port=$stand_in_port
start_stand_in "$responder" 30 100 0
second_port=$stand_in_port
second_pid=$stand_in_pid
many_host=$(api host.create "$(jq -nc --arg group "$group_id" --arg template "$template_id" \
    --arg agent_port "$agent_port" --arg port "$first_port" \
    --arg servers "127.0.0.1:$first_port, 127.0.0.1:$second_port" --arg second "$second_port" '{
    host: "status-query-many", groups: [{groupid: $group}], templates: [{templateid: $template}],
    interfaces: [{type: 1, main: 1, useip: 1, ip: "127.0.0.1", dns: "", port: $agent_port}],
    macros: [{macro: "{$STATUS_QUERY.PORT}", value: $port},
             {macro: "{$STATUS_QUERY.SERVERS}", value: $servers},
             {macro: "{$STATUS_QUERY.DISCOVERY.INTERVAL}", value: "5s"},
             {macro: "{$STATUS_QUERY.INTERVAL}", value: "5s"},
             {macro: "{$STATUS_QUERY.DOWN.PERIOD}", value: "20s"},
             {macro: "{$STATUS_QUERY.USERS.HIGH}", value: "15"},
             {macro: "{$STATUS_QUERY.USERS.HIGH.PERIOD}", value: "20s"},
             {macro: ("{$STATUS_QUERY.USERS.HIGH:\"127.0.0.1:" + $second + "\"}"), value: "50"}]}')" | jq -r '.hostids[0]')
# The HTTP template: the .deb's exporter with a servers file of the live stand-in, a silent
# one, the live one again with other labels, and one the host's filter leaves out.
start_stand_in "$responder" 0 0 0
silent_port=$stand_in_port
kill -STOP "$stand_in_pid"
cat >"$work/servers.yml" <<EOF
- targets: ["127.0.0.1:$first_port", "127.0.0.1:$silent_port"]
  labels: {site: check, role: stand-in}
- targets: ["127.0.0.1:$first_port", "127.0.0.1:9"]
  labels: {site: elsewhere}
EOF
/usr/bin/status-query-exporter --web.listen-address=127.0.0.1:0 --probe.allow=127.0.0.0/8 \
    --servers.file="$work/servers.yml" 2>"$work/exporter.log" &
exporter_pid=$!
stop_at_exit "$exporter_pid" status-query-exporter
wait_for 30 "the exporter to listen" exporter_port "$work/exporter.log" || exit 1
exporter=http://127.0.0.1:$(exporter_port "$work/exporter.log")
# The discovery rule's script, in Zabbix's own engine, on the exporter's /sd: a row a
# server, its labels as macros, a server listed twice kept once with its first labels.
api discoveryrule.get "$(jq -nc --arg id "$http_template_id" '{templateids: [$id], selectPreprocessing: "extend"}')" |
    jq -r '.[0].preprocessing[] | select(.type == "21") | .params' >"$work/discovery.js"
curl -sSf --max-time 10 "$exporter/sd" >"$work/sd.json" || fail "the exporter's /sd did not answer"
output=$(zabbix_js -s "$work/discovery.js" -i "$work/sd.json") || fail "the discovery script failed: $output"
expected=$(jq -nc --arg first "127.0.0.1:$first_port" --arg silent "127.0.0.1:$silent_port" '[
    {"{#TARGET}": $first, "{#LABEL.SITE}": "check", "{#LABEL.ROLE}": "stand-in"},
    {"{#TARGET}": $silent, "{#LABEL.SITE}": "check", "{#LABEL.ROLE}": "stand-in"},
    {"{#TARGET}": "127.0.0.1:9", "{#LABEL.SITE}": "elsewhere"}]')
rows=$(jq -c . <<<"$output") || fail "the discovery script made no JSON: $output"
[ "$rows" = "$expected" ] || fail "the discovery script made $rows of $(cat "$work/sd.json")"
echo "the discovery script on /sd: $rows"
# No interface: the server asks the exporter itself. 12 of 64 is above 15 %, and the silent
# server's probe is to end within 3 s.
http_host=$(api host.create "$(jq -nc --arg group "$group_id" --arg template "$http_template_id" \
    --arg exporter "$exporter" '{
    host: "status-query-http", groups: [{groupid: $group}], templates: [{templateid: $template}],
    macros: [{macro: "{$STATUS_QUERY.EXPORTER}", value: $exporter},
             {macro: "{$STATUS_QUERY.DISCOVERY.INTERVAL}", value: "5s"},
             {macro: "{$STATUS_QUERY.INTERVAL}", value: "5s"},
             {macro: "{$STATUS_QUERY.TIMEOUT}", value: "3"},
             {macro: "{$STATUS_QUERY.DOWN.PERIOD}", value: "20s"},
             {macro: "{$STATUS_QUERY.USERS.HIGH}", value: "15"},
             {macro: "{$STATUS_QUERY.USERS.HIGH.PERIOD}", value: "20s"},
             {macro: "{$STATUS_QUERY.TARGET.NOT_MATCHES}", value: ":9$"}]}')" | jq -r '.hostids[0]')

# The same program as an external check of the server, from Debian's external scripts
# directory (the server's built-in ExternalScripts), which Debian's package leaves to the admin.
[ -d /etc/zabbix/externalscripts ] || { mkdir /etc/zabbix/externalscripts; external_dir_made=1; }
ln -sfn /usr/lib/status-query/zabbix-item "$external_check"
external_check_made=1
interface_id=$(api hostinterface.get "$(jq -nc --arg host "$busy_host" '{hostids: [$host]}')" | jq -r '.[0].interfaceid')
api item.create "$(jq -nc --arg host "$busy_host" --arg interface "$interface_id" --arg port "$first_port" '{
    hostid: $host, interfaceid: $interface, name: "status-query as an external check", type: 10, value_type: 4, delay: "5s",
    key_: "status-query-item[line,127.0.0.1,\($port)]"}')" >/dev/null
zabbix_server -c "$work/zabbix_server.conf" -R config_cache_reload >/dev/null

# item_field HOST KEY FIELD: that field of the host's item.
item_field() {
    api item.get "$(jq -nc --arg host "$1" --arg key "$2" \
        '{hostids: [$host], filter: {key_: [$key]}, output: ["itemid", "lastvalue", "lastclock", "state", "error"]}')" |
        jq -r --arg field "$3" '.[0][$field] // empty'
}
counts_read() {
    local host
    for host in "$busy_host" "$calm_host"; do
        [ "$(item_field "$host" status.query.users lastvalue)" = 12 ] &&
            [ "$(item_field "$host" status.query.maxusers lastvalue)" = 64 ] &&
            [ "$(item_field "$host" status.query.ok lastvalue)" = 1 ] || return 1
    done
}
wait_for 120 "users 12 and max users 64 on both hosts" counts_read || exit 1
echo "both hosts: users 12, max users 64, query succeeded 1"
external_value() { [ "$(item_field "$busy_host" "status-query-item[line,127.0.0.1,$first_port]" lastvalue)" = "users:12 maxusers:64" ]; }
wait_for 60 "the external check's value" external_value || exit 1
echo "external check: users:12 maxusers:64"

# The discovered servers' items reach the server's configuration cache at its next update.
discovered() {
    [ -n "$(item_field "$many_host" "status.query.users[127.0.0.1,$first_port]" itemid)" ] &&
        [ -n "$(item_field "$many_host" "status.query.users[127.0.0.1,$second_port]" itemid)" ]
}
wait_for 60 "both servers of {\$STATUS_QUERY.SERVERS} to be discovered" discovered || exit 1
http_discovered() {
    [ -n "$(item_field "$http_host" "status.query.probe[127.0.0.1:$first_port]" itemid)" ] &&
        [ -n "$(item_field "$http_host" "status.query.probe[127.0.0.1:$silent_port]" itemid)" ]
}
wait_for 60 "both servers of the exporter's /sd to be discovered" http_discovered || exit 1
zabbix_server -c "$work/zabbix_server.conf" -R config_cache_reload >/dev/null
discovered_counts() {
    [ "$(item_field "$many_host" "status.query.users[127.0.0.1,$first_port]" lastvalue)" = 12 ] &&
        [ "$(item_field "$many_host" "status.query.maxusers[127.0.0.1,$first_port]" lastvalue)" = 64 ] &&
        [ "$(item_field "$many_host" "status.query.users[127.0.0.1,$second_port]" lastvalue)" = 30 ] &&
        [ "$(item_field "$many_host" "status.query.maxusers[127.0.0.1,$second_port]" lastvalue)" = 100 ]
}
wait_for 120 "the discovered servers' counts, 12 of 64 and 30 of 100" discovered_counts || exit 1
graphs=$(api graph.get "$(jq -nc --arg host "$many_host" '{hostids: [$host]}')" | jq -r '[.[].name] | sort | join("; ")')
expected=$(jq -nr --arg first "$first_port" --arg second "$second_port" '["Status query: users and max users",
    "Status query 127.0.0.1:\($first): users and max users", "Status query 127.0.0.1:\($second): users and max users"] |
    sort | join("; ")')
[ "$graphs" = "$expected" ] ||
    fail "the host with two discovered servers has these graphs: $graphs"
echo "discovered 127.0.0.1:$first_port (12 of 64) and 127.0.0.1:$second_port (30 of 100), a graph each"

step "the exporter's servers, discovered from /sd and polled through it"
http_readings() {
    [ "$(item_field "$http_host" "status.query.users[127.0.0.1:$first_port]" lastvalue)" = 12 ] &&
        [ "$(item_field "$http_host" "status.query.maxusers[127.0.0.1:$first_port]" lastvalue)" = 64 ] &&
        [ "$(item_field "$http_host" "status.query.ok[127.0.0.1:$first_port]" lastvalue)" = 1 ] &&
        [ "$(item_field "$http_host" "status.query.outcome[127.0.0.1:$first_port]" lastvalue)" = complete ] &&
        [ "$(item_field "$http_host" "status.query.ok[127.0.0.1:$silent_port]" lastclock)" != 0 ] &&
        [ "$(item_field "$http_host" "status.query.ok[127.0.0.1:$silent_port]" lastvalue)" = 0 ] &&
        [ "$(item_field "$http_host" "status.query.outcome[127.0.0.1:$silent_port]" lastvalue)" = timed_out ]
}
wait_for 120 "12 of 64 from the live server and timed_out from the silent one, through the exporter" \
    http_readings || exit 1
[ -z "$(item_field "$http_host" "status.query.probe[127.0.0.1:9]" itemid)" ] ||
    fail "127.0.0.1:9 was discovered, though {\$STATUS_QUERY.TARGET.NOT_MATCHES} leaves it out"
for key in status.query.users status.query.maxusers; do
    [ "$(item_field "$http_host" "${key}[127.0.0.1:$silent_port]" state)" = 1 ] ||
        fail "$key of the silent server is still supported"
    error=$(item_field "$http_host" "${key}[127.0.0.1:$silent_port]" error)
    [[ $error == *"Failed: timed_out" ]] || fail "$key's error is '$error', not the outcome"
done
graphs=$(api graph.get "$(jq -nc --arg host "$http_host" '{hostids: [$host]}')" | jq -r '[.[].name] | sort | join("; ")')
expected=$(jq -nr --arg first "$first_port" --arg silent "$silent_port" '["Status query 127.0.0.1:\($first): users and max users",
    "Status query 127.0.0.1:\($silent): users and max users"] | sort | join("; ")')
[ "$graphs" = "$expected" ] || fail "the host with the HTTP template has these graphs: $graphs"
echo "127.0.0.1:$first_port: 12 of 64, complete; 127.0.0.1:$silent_port: timed_out, its counts not supported; a graph each"

# trigger_value HOST NAME_START: 1 when the host's trigger whose name starts so is a problem.
trigger_value() {
    api trigger.get "$(jq -nc --arg host "$1" --arg name "$2" \
        '{hostids: [$host], search: {description: $name}, startSearch: true, output: ["value"]}')" |
        jq -r '.[0].value // empty'
}
trigger_fires() { [ "$(trigger_value "$1" "$2")" = 1 ]; }
# problem_names HOST: the host's triggers in problem, by name, as Zabbix's problem views show
# them: leaving out those whose dependency is in problem.
problem_names() {
    api trigger.get "$(jq -nc --arg host "$1" \
        '{hostids: [$host], filter: {value: 1}, skipDependent: true, output: ["description"], expandDescription: true}')" |
        jq -r '[.[].description] | sort | join("; ")'
}
wait_for 60 "the busy host's users-high trigger" trigger_fires "$busy_host" 'Status query: users above' || exit 1
[ "$(trigger_value "$calm_host" 'Status query: users above')" = 0 ] ||
    fail "the users-high trigger fired at 25 % for 12 of 64 users"
echo "users above 15 % of max users: fired; above 25 %: not"

step "users-high over one high sample"
# A server at 10 of 100, then for one query 90 of 100, then at 10 again: every count of the
# period is not above 50 %, so the trigger holds; at 90 for the whole period it fires.
start_stand_in "$responder" 10 100 0
flap_port=$stand_in_port
flap_pid=$stand_in_pid
flap_host=$(api host.create "$(jq -nc --arg group "$group_id" --arg template "$template_id" \
    --arg agent_port "$agent_port" --arg port "$flap_port" '{
    host: "status-query-flap", groups: [{groupid: $group}], templates: [{templateid: $template}],
    interfaces: [{type: 1, main: 1, useip: 1, ip: "127.0.0.1", dns: "", port: $agent_port}],
    macros: [{macro: "{$STATUS_QUERY.PORT}", value: $port},
             {macro: "{$STATUS_QUERY.INTERVAL}", value: "5s"},
             {macro: "{$STATUS_QUERY.DOWN.PERIOD}", value: "60s"},
             {macro: "{$STATUS_QUERY.USERS.HIGH}", value: "50"},
             {macro: "{$STATUS_QUERY.USERS.HIGH.PERIOD}", value: "30s"}]}')" | jq -r '.hostids[0]')
zabbix_server -c "$work/zabbix_server.conf" -R config_cache_reload >/dev/null
flap_users() { [ "$(item_field "$flap_host" status.query.users lastvalue)" = "$1" ]; }
wait_for 90 "10 users from the server" flap_users 10 || exit 1
stop_pid "$flap_pid" "the stand-in server"
start_stand_in_on "$flap_port" "$responder" 90 100 1 || fail "no stand-in could take port $flap_port"
wait_for 30 "the one count of 90 users" flap_users 90 || exit 1
stop_pid "$stand_in_pid" "the stand-in server"
start_stand_in_on "$flap_port" "$responder" 10 100 0 || fail "no stand-in could take port $flap_port"
flap_pid=$stand_in_pid
wait_for 30 "10 users again" flap_users 10 || exit 1
flap_trigger=$(api trigger.get "$(jq -nc --arg host "$flap_host" \
    '{hostids: [$host], search: {description: "Status query: users above"}, startSearch: true}')" | jq -r '.[0].triggerid')
fired=$(api event.get "$(jq -nc --arg trigger "$flap_trigger" '{objectids: [$trigger], source: 0, object: 0, value: 1}')" | jq length)
[ "$fired" = 0 ] || fail "one count of 90 of 100 made the users-high trigger fire"
echo "one count of 90 of 100 among counts of 10: no problem"
stop_pid "$flap_pid" "the stand-in server"
start_stand_in_on "$flap_port" "$responder" 90 100 0 || fail "no stand-in could take port $flap_port"
wait_for 120 "the users-high trigger at 90 of 100 for 30 s" trigger_fires "$flap_host" 'Status query: users above' || exit 1
# The problem's name gives the count and the threshold.
name=$(api problem.get "$(jq -nc --arg trigger "$flap_trigger" '{objectids: [$trigger], output: ["name"]}')" | jq -r '.[0].name')
[ "$name" = "Status query: 90 users, above 50% of 100 max users for 30s" ] || fail "the users-high problem is named: $name"
echo "90 of 100 for 30 s: the problem \"$name\""
wait_for 90 "the agent trigger on the host without an agent" \
    trigger_fires "$no_agent_host" 'Status query: agent not answering' || exit 1
# One problem for the missing agent, not one for each of its single server's triggers.
[ "$(problem_names "$no_agent_host")" = "Status query: agent not answering for 20s" ] ||
    fail "the host without an agent shows these problems: $(problem_names "$no_agent_host")"
echo "agent not answering: the one problem of the host without one"

step "the triggers of the exporter's servers"
wait_for 60 "the silent server's server-not-answering trigger" \
    trigger_fires "$http_host" "Status query 127.0.0.1:$silent_port: server not answering" || exit 1
wait_for 60 "the live server's users-high trigger" \
    trigger_fires "$http_host" "Status query 127.0.0.1:$first_port: users above" || exit 1
expected=$(jq -nr --arg first "$first_port" --arg silent "$silent_port" '["Status query 127.0.0.1:\($first): users above 15% of max users for 20s",
    "Status query 127.0.0.1:\($silent): server not answering for 20s"] | sort | join("; ")')
[ "$(problem_names "$http_host")" = "$expected" ] ||
    fail "with one server silent, the host with the HTTP template shows these problems: $(problem_names "$http_host")"
echo "$expected"

step "one of the two discovered servers stopped"
wait_for 60 "the users-high trigger of 127.0.0.1:$first_port" \
    trigger_fires "$many_host" "Status query 127.0.0.1:$first_port: users above" || exit 1
# The second server's own threshold, the macro with its HOST:PORT as context: 30 of 100 is under 50 %.
name=$(api trigger.get "$(jq -nc --arg host "$many_host" --arg name "Status query 127.0.0.1:$second_port: users above" \
    '{hostids: [$host], search: {description: $name}, startSearch: true, expandDescription: true, output: ["description", "value"]}')" |
    jq -r '.[0] | "\(.description)|\(.value)"')
[ "$name" = "Status query 127.0.0.1:$second_port: users above 50% of max users for 20s|0" ] ||
    fail "with its context macro at 50 %, 127.0.0.1:$second_port's users-high trigger is: $name"
echo "a context macro: 127.0.0.1:$second_port's users-high threshold 50 %, not fired for 30 of 100; 127.0.0.1:$first_port's 15 %, fired"
stop_pid "$second_pid" "the second stand-in server"
wait_for 120 "127.0.0.1:$second_port's server-not-answering trigger" \
    trigger_fires "$many_host" "Status query 127.0.0.1:$second_port: server not answering" || exit 1
[ "$(trigger_value "$many_host" "Status query 127.0.0.1:$first_port: server not answering")" = 0 ] ||
    fail "127.0.0.1:$first_port's server-not-answering trigger fired, though only 127.0.0.1:$second_port stopped"
[ "$(trigger_value "$many_host" 'Status query: server not answering')" = 0 ] ||
    fail "the single server's trigger fired, though only 127.0.0.1:$second_port stopped"
# The stopped server's users-high trigger keeps its problem on the last counts read; its dependency hides it.
# The host's single server is the first one, so its users-high trigger fires as well.
expected=$(jq -nr --arg first "$first_port" --arg second "$second_port" '["Status query 127.0.0.1:\($first): users above 15% of max users for 20s",
    "Status query 127.0.0.1:\($second): server not answering for 20s", "Status query: users above 15% of max users for 20s"] |
    sort | join("; ")')
[ "$(problem_names "$many_host")" = "$expected" ] ||
    fail "with one server stopped, the problems shown are: $(problem_names "$many_host")"
echo "only 127.0.0.1:$second_port's triggers fired"

step "the stand-in server stopped"
stop_stand_in
# The exporter too, whose missing pages count down beside the outage.
stop_pid "$exporter_pid" status-query-exporter
for host in "$busy_host" "$calm_host"; do
    wait_for 120 "the server-not-answering trigger" trigger_fires "$host" 'Status query: server not answering' || exit 1
done
echo "server not answering: fired on both hosts"
expected="Status query: server not answering for 20s"
[ "$(problem_names "$busy_host")" = "$expected" ] ||
    fail "during the outage the busy host shows these problems: $(problem_names "$busy_host")"
[ "$(trigger_value "$busy_host" 'Status query: users above')" = 1 ] ||
    fail "the busy host's users-high trigger left problem; the dependency was not what hid it"
echo "during the outage the users-high trigger is held back by its dependency on not answering"
for host in "$busy_host" "$calm_host"; do
    [ "$(trigger_value "$host" 'Status query: no result from the agent')" = 0 ] ||
        fail "the no-result trigger fired though the agent gave results"
done
for host in "$busy_host" "$calm_host"; do
    for key in status.query.users status.query.maxusers; do
        [ "$(item_field "$host" "$key" state)" = 1 ] || fail "$key is still supported during the outage"
        error=$(item_field "$host" "$key" error)
        # Zabbix puts the value before the failed step's message, which is the tool's.
        [[ $error == *"Failed: recvfrom failed." ]] || fail "$key's error is '$error', not the tool's message"
        # Numeric (unsigned) history: the counts read before, and no zero for the outage.
        values=$(api history.get "$(jq -nc --arg item "$(item_field "$host" "$key" itemid)" \
            '{history: 3, itemids: [$item], output: "extend"}')" | jq -r '[.[].value] | unique | join(" ")')
        case $key in
            *.users) [ "$values" = 12 ] ;;
            *) [ "$values" = 64 ] ;;
        esac || fail "$key stored these values: '$values'"
    done
done
echo "users and max users: not supported with the tool's message, no zeros stored"

step "the exporter stopped"
wait_for 120 "the exporter-not-answering trigger" trigger_fires "$http_host" 'Status query: exporter not answering' || exit 1
# One problem for the exporter, none for its servers, whose triggers depend on it.
[ "$(problem_names "$http_host")" = "Status query: exporter not answering for 20s" ] ||
    fail "with the exporter stopped, the host with the HTTP template shows these problems: $(problem_names "$http_host")"
echo "exporter not answering: the one problem for its servers"

step "the agent stopped"
# The host with two discovered servers and its single one, all not answering by now: with the
# agent stopped, its one problem is the agent's.
before=$(problem_names "$many_host")
[[ $before == *"server not answering"* ]] || fail "before the agent stopped, the host shows: $before"
stop_pid "$(pid_from "$work/zabbix_agentd.pid")" zabbix_agentd
wait_for 120 "the agent-not-answering trigger" trigger_fires "$many_host" 'Status query: agent not answering' || exit 1
[ "$(problem_names "$many_host")" = "Status query: agent not answering for 20s" ] ||
    fail "with the agent stopped, the host shows these problems: $(problem_names "$many_host")"
echo "agent not answering: the one problem of the host, where before there were: $before"
echo "check-zabbix: all passed"
