#!/usr/bin/env bash
# Drives each monitoring integration through the files the .deb installed, in
# the real software from Debian's packages, against the stand-in server on
# loopback: Nagios runs scheduled checks, Icinga 2 validates the CheckCommand,
# systemd verifies the textfile units whose command feeds node_exporter, and
# promtool checks the scrape and the alert rules. Run as root (it installs
# packages and the .deb); every daemon it starts listens on loopback and is
# stopped by PID when it exits.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

# shellcheck source=scripts/stand-in-server.sh
. scripts/stand-in-server.sh
[ "$(id -u)" -eq 0 ] || fail "run it as root: it installs Debian packages and the status-query .deb"
work=$(mktemp -d /tmp/check-integrations.XXXXXX)
chmod 755 "$work"
at_exit rm -rf "$work"

echo "== Debian packages"
# shellcheck source=scripts/packages.sh
. scripts/packages.sh
need_packages cmake ninja-build g++ libboost-dev dpkg-dev file curl systemd \
    nagios4 icinga2 prometheus-node-exporter prometheus || fail "apt-get install failed"

echo "== the .deb"
install_built_package || fail "building or installing the .deb failed"
responder=$source/build/package-linux/tests/status-responder
plugin=/usr/lib/nagios/plugins/check_status_query
commands=/etc/nagios-plugins/config/status-query.cfg
checkcommand=/usr/share/icinga2/include/plugins-contrib.d/status-query.conf
textfile=/usr/lib/status-query/status_query_textfile
rules=/usr/share/status-query/prometheus/status-query.rules.yml
for file in "$plugin" "$commands" "$checkcommand" "$textfile" "$rules" \
    /usr/lib/systemd/system/status-query-textfile@.service /usr/lib/systemd/system/status-query-textfile@.timer; do
    dpkg -S "$file" >/dev/null 2>&1 || fail "the package did not install $file"
done

# fenced_block FILE LANGUAGE: the first ```LANGUAGE block of a guide.
fenced_block() {
    awk -v open="\`\`\`$2" '$0 == open { inside = 1; next } inside && /^```/ { exit } inside { print }' "$1"
}

# A port nobody answers on: a stand-in server's, once it has gone.
start_stand_in "$responder" 1 1
dead_port=$stand_in_port
stop_stand_in

echo "== Nagios"
# The guide's example, as given, in Debian's stock configuration.
nagios_example=$work/nagios-example
mkdir "$nagios_example"
fenced_block docs/nagios.md nagios >"$nagios_example/status-query.cfg"
[ -s "$nagios_example/status-query.cfg" ] || fail "docs/nagios.md has no nagios example"
sed "s|^cfg_dir=/etc/nagios4/conf.d\$|cfg_dir=$nagios_example|" /etc/nagios4/nagios.cfg >"$work/nagios-example.cfg"
grep -q "^cfg_dir=$nagios_example\$" "$work/nagios-example.cfg" || fail "Debian's nagios.cfg reads no conf.d"
nagios4 -v "$work/nagios-example.cfg" >"$work/nagios-v.log" 2>&1 ||
    { grep -i 'error' "$work/nagios-v.log" >&2; fail "nagios4 -v rejects the example in docs/nagios.md"; }

# Scheduled checks of the installed commands, in seconds (interval_length=1).
start_stand_in "$responder" 21 64 0
live_port=$stand_in_port
# One that takes the query and never answers, for -t.
start_stand_in "$responder" 1 1 0
silent_port=$stand_in_port
kill -STOP "$stand_in_pid"
nagios=$work/nagios
mkdir -p "$nagios/checkresults" "$nagios/rw"
cat >"$nagios/nagios.cfg" <<EOF
log_file=$nagios/nagios.log
cfg_dir=/etc/nagios-plugins/config
cfg_file=/etc/nagios4/objects/commands.cfg
cfg_file=/etc/nagios4/objects/contacts.cfg
cfg_file=/etc/nagios4/objects/timeperiods.cfg
cfg_file=/etc/nagios4/objects/templates.cfg
cfg_file=$nagios/objects.cfg
resource_file=/etc/nagios4/resource.cfg
status_file=$nagios/status.dat
status_update_interval=1
object_cache_file=$nagios/objects.cache
precached_object_file=$nagios/objects.precache
temp_file=$nagios/nagios.tmp
temp_path=$nagios
lock_file=$nagios/nagios.pid
check_result_path=$nagios/checkresults
check_result_reaper_frequency=1
command_file=$nagios/rw/nagios.cmd
query_socket=$nagios/rw/nagios.qh
check_external_commands=0
retain_state_information=0
state_retention_file=$nagios/retention.dat
enable_notifications=0
nagios_user=nagios
nagios_group=nagios
interval_length=1
service_inter_check_delay_method=n
host_inter_check_delay_method=n
max_service_check_spread=1
max_host_check_spread=1
use_syslog=0
EOF
# description | check_command. The live server has 21 users of 64: each
# range puts 21 at one of its ends or just past one.
services="count|check_status_query!$live_port
under both|check_status_query_users!$live_port!30!40
above warning|check_status_query_users!$live_port!20!30
above critical|check_status_query_users!$live_port!10!20
shares of max|check_status_query_users!$live_port!50%!90%
critical only|check_status_query_users!$live_port!!20
no port|check_status_query_users!!!
dead server|check_status_query_users!$dead_port!20!30
range at its end|check_status_query_users!$live_port!10:21!5:
range just past its end|check_status_query_users!$live_port!10:20!~:30
inside at its start|check_status_query_users!$live_port!@21:30!
just below N:|check_status_query_users!$live_port!!22:
shares as a range|check_status_query_users!$live_port!33%:90%!@0:0
equal ranges|check_status_query_users!$live_port!20!20
timeout|check_status_query_users!$silent_port!20!30!2
timeout as UNKNOWN|check_status_query!$silent_port!2:UNKNOWN
silent, the query's own limit|check_status_query!$silent_port
a timeout the reply beats|check_status_query!$live_port!5
verbose|check_status_query_verbose!$live_port
help|check_status_query_help
version|check_status_query_version"
{
    cat <<EOF
define host {
    use                 linux-server
    host_name           server1
    address             127.0.0.1
    check_command       check_status_query!$live_port
    check_interval      1
}
define command {
    command_name        check_status_query_help
    command_line        \$USER1\$/check_status_query --help
}
define command {
    command_name        check_status_query_version
    command_line        \$USER1\$/check_status_query --version
}
define command {
    command_name        check_status_query_verbose
    command_line        \$USER1\$/check_status_query -H '\$HOSTADDRESS\$' -p '\$ARG1\$' -v
}
EOF
    while IFS='|' read -r description check; do
        printf 'define service {\n    use local-service\n    host_name server1\n'
        printf '    service_description %s\n    check_command %s\n' "$description" "$check"
        printf '    check_interval 1\n    retry_interval 1\n    max_check_attempts 1\n}\n'
    done <<<"$services"
} >"$nagios/objects.cfg"
chown -R nagios:nagios "$nagios"
nagios4 -v "$nagios/nagios.cfg" >"$work/nagios-v.log" 2>&1 ||
    { grep -i 'error' "$work/nagios-v.log" >&2; fail "nagios4 -v rejects the test's configuration"; }
nagios4 "$nagios/nagios.cfg" >"$work/nagios.out" 2>&1 &
nagios_pid=$!
stop_at_exit "$nagios_pid" nagios4

# The services Nagios has checked, one line each, the query's time as T:
# name|state|output|perfdata|long output.
checked_services() {
    awk -F= '
        /^servicestatus \{/ { inside = 1; delete v; next }
        inside && /^\t}/ { if (v["has_been_checked"] == 1)
            print v["service_description"] "|" v["current_state"] "|" v["plugin_output"] "|" \
                v["performance_data"] "|" v["long_plugin_output"]
            inside = 0; next }
        inside { key = $1; sub(/^\t/, "", key); value = $0; sub(/^[^=]*=/, "", value); v[key] = value }
    ' "$nagios/status.dat" 2>/dev/null | sed -E 's/ time=[0-9]+\.[0-9]{6}s;;;0\|/ time=Ts;;;0|/'
}
all_checked() {
    [ "$(checked_services | wc -l)" -eq "$(wc -l <<<"$services")" ]
}
wait_for 90 "Nagios to check every service" all_checked || exit 1
# "no port" asks 127.0.0.1:5121, where anything may or may not answer: it
# shows the empty arguments reached the plugin as not given, not as UNKNOWN.
expected="a timeout the reply beats|0|OK - 21 users of 64|users=21;;;0;64 maxusers=64 time=Ts;;;0
above critical|2|CRITICAL - 21 users of 64|users=21;10;20;0;64 maxusers=64 time=Ts;;;0
above warning|1|WARNING - 21 users of 64|users=21;20;30;0;64 maxusers=64 time=Ts;;;0
count|0|OK - 21 users of 64|users=21;;;0;64 maxusers=64 time=Ts;;;0
critical only|2|CRITICAL - 21 users of 64|users=21;;20;0;64 maxusers=64 time=Ts;;;0
dead server|2|CRITICAL - 127.0.0.1:$dead_port: recvfrom failed.|
equal ranges|2|CRITICAL - 21 users of 64|users=21;20;20;0;64 maxusers=64 time=Ts;;;0
inside at its start|1|WARNING - 21 users of 64|users=21;@21:30;;0;64 maxusers=64 time=Ts;;;0
just below N:|2|CRITICAL - 21 users of 64|users=21;;22:;0;64 maxusers=64 time=Ts;;;0
range at its end|0|OK - 21 users of 64|users=21;10:21;5:;0;64 maxusers=64 time=Ts;;;0
range just past its end|1|WARNING - 21 users of 64|users=21;10:20;30;0;64 maxusers=64 time=Ts;;;0
shares as a range|1|WARNING - 21 users of 64|users=21;22:57;@0:0;0;64 maxusers=64 time=Ts;;;0
shares of max|0|OK - 21 users of 64|users=21;32;57;0;64 maxusers=64 time=Ts;;;0
silent, the query's own limit|2|CRITICAL - no reply from 127.0.0.1:$silent_port within 10 s|
timeout|2|CRITICAL - no reply from 127.0.0.1:$silent_port within 2 s|
timeout as UNKNOWN|3|UNKNOWN - no reply from 127.0.0.1:$silent_port within 2 s|
under both|0|OK - 21 users of 64|users=21;30;40;0;64 maxusers=64 time=Ts;;;0
version|3|check_status_query ($(status-query --version))|"
expected=$(sort <<<"$expected")
got=$(checked_services | grep -v -e '^no port|' -e '^help|' -e '^verbose|' | cut -d'|' -f1-4 | sort)
[ "$got" = "$expected" ] || { diff <(echo "$expected") <(echo "$got") >&2; fail "Nagios's status.dat shows other results"; }
# grep reads it all: a grep -q that stops early would fail the pipeline.
checked_services | grep '^no port|[02]|' >/dev/null || fail "check_status_query_users!!! gave: $(checked_services | grep '^no port|')"
# --help: its first line is the output, the rest the long output.
help=$(checked_services | grep '^help|')
[[ $help == "help|3|check_status_query ($(status-query --version))||"*'\nUsage:\n'*'@N:M'* ]] ||
    fail "Nagios shows --help as: $help"
# -v: what status-query gave, as the long output.
verbose=$(checked_services | grep '^verbose|')
[ "$verbose" = "verbose|0|OK - 21 users of 64|users=21;;;0;64 maxusers=64 time=Ts;;;0|status-query 127.0.0.1 $live_port printed: users:21 maxusers:64\nits message: none\nits exit status: 0" ] ||
    fail "Nagios shows -v as: $verbose"
echo "status.dat: OK, WARNING and CRITICAL with their performance data for counts, shares and ranges at"
echo "their ends, equal ranges CRITICAL; the server named for a dead one, and with the wait for a silent"
echo "one, by -t and without it; -v's long output; --help and --version"
stop_pid "$nagios_pid" nagios4
stop_stand_in

echo "== Icinga 2"
# Debian's stock configuration, with the guide's example in its conf.d.
cp -a /etc/icinga2 "$work/icinga2"
fenced_block docs/nagios.md icinga2 >"$work/icinga2/conf.d/status-query-example.conf"
[ -s "$work/icinga2/conf.d/status-query-example.conf" ] || fail "docs/nagios.md has no icinga2 example"
icinga2 daemon -C -c "$work/icinga2/icinga2.conf" >"$work/icinga2.log" 2>&1 ||
    { grep -i -A3 'critical' "$work/icinga2.log" >&2; fail "icinga2 daemon -C rejects the CheckCommand or its example"; }
icinga2 object list --type CheckCommand --name status_query >"$work/icinga2-object.log" 2>&1
grep -q "declared in '$checkcommand'" "$work/icinga2-object.log" ||
    fail "Icinga 2 did not read status_query from $checkcommand"
# Each option's value, as Icinga 2 lists the arguments ("    * -t", then its attributes).
argument_value() {
    awk -v option="    * $1" '$0 == option { inside = 1; next } /^    \* / { inside = 0 }
        inside && /^      \* value = / { sub(/^      \* value = /, ""); print }' "$work/icinga2-object.log"
}
for option_and_variable in -H:address -p:port -w:warning -c:critical -t:timeout; do
    [ "$(argument_value "${option_and_variable%%:*}")" = "\"\$status_query_${option_and_variable#*:}\$\"" ] ||
        fail "status_query maps ${option_and_variable%%:*} to $(argument_value "${option_and_variable%%:*}")"
done
# The example's apply for: a service for each server a host lists, with that entry's variables
# over the rule's defaults, and none for a server another host lists.
# host!service|port|warning|critical|timeout, of each service that runs status_query.
example_services=$(icinga2 object list --type Service | awk '
    /^Object .* of type .Service.:$/ { name = $0; sub(/^Object \047/, "", name); sub(/\047 of type .*/, "", name)
        command = ""; delete v; next }
    /^  \* check_command = / { command = $4 }
    /^    \* status_query_/ { key = $2; sub(/^status_query_/, "", key); value = $0; sub(/^[^=]*= /, "", value); v[key] = value }
    /^  \* zone = / { if (command == "\"status_query\"")
        print name "|" v["port"] "|" v["warning"] "|" v["critical"] "|" v["timeout"] }' | sort)
expected='server1.example.org!users on the second port|5122|"5:"|"1:"|"5:UNKNOWN"
server1.example.org!users|5121|"80%"|"95%"|5
server2.example.org!users|5121|"80%"|"98%"|5'
[ "$example_services" = "$expected" ] || { diff <(echo "$expected") <(echo "$example_services") >&2
    fail "the example's apply for rule made other services"; }
echo "icinga2 daemon -C: status_query from $checkcommand, each variable mapped to its option; the example's"
echo "apply for rule gives each server a host lists a service of its own, with its own variables"
# What Icinga 2 keeps of the plugin's performance data: the plain numbers, and no range.
start_stand_in "$responder" 21 64
# 21 users is WARNING: the plugin's exit status is 1.
perfdata=$(STATUS_QUERY=/usr/bin/status-query "$plugin" -H 127.0.0.1 -p "$stand_in_port" -w '~:20' -c 1: || true)
perfdata=${perfdata#*| }
perfdata_value() {
    icinga2 console --eval "parse_performance_data(\"${perfdata%% *}\")" 2>&1
}
parsed=$(perfdata_value)
[[ $parsed == *'"crit":null,'*'"warn":20'* ]] ||
    fail "Icinga 2 reads the performance data ${perfdata%% *} as $parsed"
stop_stand_in
echo "Icinga 2's parser: ${perfdata%% *} keeps the plain warning 20; the range 1: is null, as docs/nagios.md says"

echo "== the exporter's example servers file"
# As installed, every line a comment: no servers. With its example turned on (the comment marks
# taken off), the groups it shows, as /sd serves them; /sd only lists, it looks nothing up.
servers_file=/etc/status-query-exporter/servers.yml
dpkg -S "$servers_file" >/dev/null 2>&1 || fail "the package did not install $servers_file"
awk '/^#- / { example = 1 } example { sub(/^#/, ""); print }' "$servers_file" >"$work/servers.yml"
# sd FILE: the exporter's /sd for the servers file FILE, as one line of JSON.
sd() {
    local pid port
    status-query-exporter --web.listen-address=127.0.0.1:0 --servers.file="$1" 2>"$work/exporter.log" &
    pid=$!
    wait_for 30 "the exporter to listen" exporter_port "$work/exporter.log" || { stop_pid "$pid"; cat "$work/exporter.log" >&2; exit 1; }
    port=$(exporter_port "$work/exporter.log")
    curl -fsS "http://127.0.0.1:$port/sd" | tr -d ' \n'
    stop_pid "$pid" status-query-exporter
}
[ "$(sd "$servers_file")" = '[]' ] || fail "the exporter reads $servers_file as servers: $(sd "$servers_file")"
got=$(sd "$work/servers.yml")
[ "$got" = '[{"targets":["server1.example.org:5121","192.0.2.7:5121"],"labels":{"site":"eu"}},{"targets":["server2.example.org:5121"],"labels":{"site":"us"}}]' ] ||
    fail "the example of $servers_file, turned on, gives /sd: $got"
echo "$servers_file: no servers as installed; its example, turned on, two groups of three servers"

echo "== Prometheus textfile collector"
unit=/usr/lib/systemd/system/status-query-textfile@.service
# --man=no: a minimal system has no man(1) to look up the units'
# Documentation=man:status-query(1) with; check-packages.sh checks the page.
verify=$(systemd-analyze verify --man=no status-query-textfile@server1.example.org.service \
    status-query-textfile@server1.example.org.timer 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

start_stand_in "$responder" 12 64
instance=127.0.0.1:$stand_in_port
# The unit's commands with the instance named, as systemd runs them.
unit_command() {
    sed -n "s/^$1=//p" "$unit" | sed "s/%i/$instance/g"
}
read -r -a query <<<"$(unit_command ExecStart)"
read -r -a rename <<<"$(unit_command ExecStartPost)"
[ "${rename[0]:0:1}" = + ] || fail "the unit's rename is not its one privileged step"
rename[0]=${rename[0]#+}
# DynamicUser: a user id no account has. StateDirectory: a folder that user
# owns, where the unit names it (systemd keeps it in /var/lib/private and
# shows it there to the service alone; how does not change what is checked).
state=/var/lib/status-query-textfile
[ ! -e "$state" ] || fail "$state already exists: a real timer may be using it"
uid=61184
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
mkdir -m 755 "$state"
at_exit rm -rf "$state"
chown "$uid:$uid" "$state"
collector=/var/lib/prometheus/node-exporter
output=$collector/status_query_$instance.prom
at_exit rm -f "$output"
# The query as that user, without groups or capabilities, which cannot
# write the collector's folder: the rename is what must be privileged.
as_unit_user() {
    setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
        env PATH=/usr/bin:/bin "$@"
}
if as_unit_user touch "$output" 2>/dev/null; then
    fail "the unit's user can write $collector itself"
fi
as_unit_user "${query[@]}" || fail "the unit's command failed as its user: ${query[*]}"
"${rename[@]}" || fail "the unit's rename failed: ${rename[*]}"
stop_stand_in
[ -s "$output" ] || fail "the unit wrote no $output"

# node_exporter as Debian runs it (user prometheus), on a free loopback port.
port=$(free_tcp_port 19183) || fail "no free loopback port for node_exporter"
setpriv --reuid=prometheus --regid=prometheus --init-groups prometheus-node-exporter \
    --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$collector" >"$work/node-exporter.log" 2>&1 &
node_exporter_pid=$!
stop_at_exit "$node_exporter_pid" node_exporter
scrape() {
    kill -0 "$node_exporter_pid" 2>/dev/null || { cat "$work/node-exporter.log" >&2; fail "node_exporter stopped"; }
    curl -fsS "http://127.0.0.1:$port/metrics" >"$work/metrics" 2>/dev/null
}
wait_for 30 "node_exporter on 127.0.0.1:$port" scrape || exit 1
for line in "status_query_up{server=\"$instance\"} 1" "status_query_users{server=\"$instance\"} 12" \
    "status_query_max_users{server=\"$instance\"} 64" "node_textfile_scrape_error 0"; do
    grep -qxF "$line" "$work/metrics" || fail "node_exporter does not serve: $line"
done
lint=$(promtool check metrics <"$work/metrics" 2>&1) || fail "promtool check metrics: $lint"
echo "node_exporter serves the unit's file for $instance; promtool check metrics accepts it"
stop_pid "$node_exporter_pid" node_exporter

echo "== Prometheus rules"
exporter_rules=/usr/share/status-query/prometheus/status-query-exporter.rules.yml
dpkg -S "$exporter_rules" >/dev/null 2>&1 || fail "the package did not install $exporter_rules"
lint=$(promtool check rules "$rules" "$exporter_rules" 2>&1) || fail "promtool check rules: $lint"
# The cases name the source tree's rule files; here they read the installed ones.
sed -e "s|^  - \.\./\.\./exporter/status-query-exporter\.rules\.yml\$|  - $exporter_rules|" \
    -e "s|^  - \.\./\.\./integrations/prometheus/status-query\.rules\.yml\$|  - $rules|" \
    tests/integrations/prometheus_rules_test.yml >"$work/rules-test.yml"
[ "$(grep -c '^  - /usr/share/status-query/prometheus/' "$work/rules-test.yml")" = 2 ] ||
    fail "tests/integrations/prometheus_rules_test.yml no longer names the two rule files as this expects"
lint=$(promtool test rules "$work/rules-test.yml" 2>&1) || fail "promtool test rules: $lint"
echo "promtool test rules: each alert of both installed files fires, holds and clears when it should"

# The guide's lines for rule_files, run on a copy of Debian's stock
# prometheus.yml, which has the key already.
stock=/etc/prometheus/prometheus.yml
stock_sum=$(dpkg-query -W -f='${Conffiles}' prometheus | awk -v file="$stock" '$1 == file { print $2 }')
if [ "$(md5sum <"$stock" | cut -d ' ' -f 1)" = "$stock_sum" ]; then
    cp "$stock" "$work/prometheus.yml"
    grep "^sed -i '/^rule_files:/a" docs/prometheus.md | sed "s|$stock|$work/prometheus.yml|" >"$work/rule-files.sh"
    [ "$(grep -c "$work/prometheus.yml" "$work/rule-files.sh")" = 2 ] ||
        fail "docs/prometheus.md has no sed line for each rule file"
    sh -e "$work/rule-files.sh" || fail "the guide's rule_files lines failed: $(cat "$work/rule-files.sh")"
    lint=$(promtool check config "$work/prometheus.yml" 2>&1) ||
        fail "promtool check config on Debian's prometheus.yml with the guide's rule_files lines: $lint"
    for file in "$rules" "$exporter_rules"; do
        grep -qF "Checking $file" <<<"$lint" || fail "the guide's lines do not make Prometheus read $file"
    done
    echo "promtool check config: Debian's prometheus.yml with the guide's rule_files lines reads both files"
else
    echo "not checked: the guide's rule_files lines, since $stock is not Debian's stock file"
fi
echo "check-integrations: all passed"
