#!/usr/bin/env bash
# Tests the Cacti template in a real Cacti 1.2 from Debian's packages: imports it with Cacti's own
# command line, polls the stand-in server on 127.0.0.1, and reads the counts back from the RRD.
#
#   scripts/check-cacti.sh [GRAPH.png]
#
# Run as root. It installs Cacti, MariaDB and the build tools, builds and installs the .deb and the
# stand-in server, and runs a MariaDB of its own (a fresh data folder, no network) for the run;
# /etc/cacti/debian.php is put back as it was at the end. GRAPH.png keeps the rendered graph.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/stand-in-server.sh
source scripts/stand-in-server.sh

[ "$(id -u)" -eq 0 ] || fail "run it as root (it installs Cacti and runs the poller as www-data)"
png_out=${1:+$(realpath -m "$1")}

cacti=/usr/share/cacti
template=/usr/share/status-query/cacti/status_query_template.xml
wrapper=/usr/lib/status-query/cacti-status-query.php
plugin_dir=/usr/share/cacti/site/plugins/statusquery
# The hashes of status_query_template.xml.in, which stay the same across imports.
graph_template_hash=37d0ce18a3d56a698ff4b9e3e821d10c
data_input_hash=415b850a445370d38441bcb402064a71
device_template_hash=586c1d34545ddcc27025727941adfb7e

work=$(mktemp -d /tmp/check-cacti.XXXXXX)
chmod 755 "$work" # www-data's poller reaches the database's socket through it
socket=$work/run/mysqld.sock
mariadb_pid='' rrd='' rrds=''
cleanup() {
    stop_pid "$mariadb_pid" MariaDB
    [ ! -f "$work/debian.php.orig" ] || cp -p "$work/debian.php.orig" /etc/cacti/debian.php
    # shellcheck disable=SC2086 # Cacti's paths, without blanks
    [ -z "$rrds" ] || rm -f $rrds
    rm -rf "$work"
}
at_exit cleanup

echo "== packages"
# No database set up by the package: this script makes its own.
echo "cacti cacti/dbconfig-install boolean false" | debconf-set-selections
need_packages cacti php-intl mariadb-server rrdtool procps cmake ninja-build g++ libboost-dev \
    dpkg-dev file || fail "apt-get install failed"

echo "== the .deb and the stand-in server"
install_built_package || fail "building or installing the .deb failed"
[ -f "$template" ] || fail "the .deb did not install $template"
[ -f "$wrapper" ] || fail "the .deb did not install $wrapper"
[ -f "$plugin_dir/setup.php" ] && [ -f "$plugin_dir/INFO" ] || fail "the .deb did not install the plugin in $plugin_dir"
responder=$repo/build/package-linux/tests/status-responder
[ -x "$responder" ] || fail "the package build made no $responder"

echo "== the data input script on its own"
# A cut reply leaves the tool printing zeros with a failing exit status: Cacti must get U for it,
# and the tool's message goes to standard error after the server it is about.
# reply length | standard output | standard error (PORT for the stand-in's port)
cases=("12|users:12 maxusers:64|"
    "11|users:U maxusers:U|status-query 127.0.0.1:PORT: Malformed packet (no max user count)"
    "10|users:U maxusers:U|status-query 127.0.0.1:PORT: Malformed packet (no user count)")
for case in "${cases[@]}"; do
    IFS='|' read -r length expected expected_message <<<"$case"
    start_stand_in "$responder" 12 64 1 "$length"
    line=$(php "$wrapper" 127.0.0.1 "$stand_in_port" 2>"$work/stderr") || true
    stop_stand_in
    [ "$line" = "$expected" ] || fail "a $length-byte reply gave '$line', not '$expected'"
    # PHP may say more there on a new machine (its SNMP module's first run makes a folder).
    message=$(grep '^status-query ' "$work/stderr" || true)
    [ "$message" = "${expected_message//PORT/$stand_in_port}" ] || fail "a $length-byte reply gave the message '$message'"
done
# The port Cacti leaves empty is the default one, and the message says so.
message=$(STATUS_QUERY=/bin/false php "$wrapper" 192.0.2.10 '' 2>&1 >/dev/null | grep '^status-query ') || true
[ "$message" = "" ] || fail "a failing tool with no message gave '$message'"
message=$(STATUS_QUERY=/nonexistent php "$wrapper" 192.0.2.10 '' 2>&1 >/dev/null | grep '^status-query ') || true
[[ $message == "status-query 192.0.2.10:5121: "* ]] || fail "a tool that cannot run gave '$message'"
echo "whole reply, cut replies: $wrapper prints what Cacti should store, and names the server in its message"


sql() { mariadb --socket="$socket" -N -B "$@"; }

echo "== MariaDB and Cacti"
cp -p /etc/cacti/debian.php "$work/debian.php.orig"
mkdir "$work/db" "$work/run"
chown mysql: "$work/db" "$work/run"
mariadb-install-db --user=mysql --datadir="$work/db" --skip-test-db >"$work/install-db.log" 2>&1 ||
    fail "mariadb-install-db failed: $(tail -n 3 "$work/install-db.log")"
mariadbd --no-defaults --user=mysql --datadir="$work/db" --socket="$socket" \
    --pid-file="$work/run/mysqld.pid" --skip-networking --log-error="$work/run/mysqld.err" \
    >"$work/run/mariadbd.out" 2>&1 &
mariadb_pid=$!
mariadb_up() { mariadb-admin --socket="$socket" ping >/dev/null 2>&1; }
wait_for 60 "MariaDB on $socket" mariadb_up || exit 1
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sql -e "CREATE DATABASE cacti CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
    CREATE USER cacti@localhost IDENTIFIED BY '$password';
    GRANT ALL ON cacti.* TO cacti@localhost;
    GRANT SELECT ON mysql.time_zone_name TO cacti@localhost;"
sql cacti <"$cacti/conf_templates/cacti.sql" || fail "loading cacti.sql failed"
# Cacti takes a path for the host as the database's socket.
sed -i -e "s|^\$database_hostname .*|\$database_hostname = '$socket';|" \
    -e "s|^\$database_username .*|\$database_username = 'cacti';|" \
    -e "s|^\$database_password .*|\$database_password = '$password';|" /etc/cacti/debian.php
# automationmode=0: the installer would otherwise enable network discovery on a private range.
# Cacti's own device templates are left out: the test needs none of them, and they take most of the time.
skip_templates=()
# shellcheck disable=SC2016 # PHP code, not shell
for package in $(php -r 'include "/usr/share/cacti/site/include/cli_check.php";
    include_once "/usr/share/cacti/site/install/functions.php";
    foreach (install_setup_get_templates() as $known) { echo $known["filename"], "\n"; }'); do
    skip_templates+=("--template=$package:0")
done
[ "${#skip_templates[@]}" -gt 0 ] || fail "Cacti's installer offers no device templates to leave out"
php "$cacti/cli/install_cacti.php" --accept-eula --install --automationmode=0 "${skip_templates[@]}" \
    >"$work/install.log" 2>&1 || fail "install_cacti.php failed: $(tail -n 3 "$work/install.log")"
grep -q "Installation has now completed" "$work/install.log" ||
    fail "Cacti's installer did not finish: $(tail -n 3 "$work/install.log")"
[ "$(sql cacti -e "SELECT COUNT(*) FROM automation_networks WHERE enabled = 'on'")" = 0 ] ||
    fail "Cacti's automation network is enabled; its poller would scan beyond loopback"

echo "== import"
php "$cacti/cli/import_template.php" --filename="$template" >"$work/import.log" 2>&1 ||
    fail "import_template.php failed: $(tail -n 3 "$work/import.log")"
for kind in "GPRINT Preset" "Data Input Method" "Data Template" "Graph Template" "Device Template"; do
    grep -A1 -x "$kind" "$work/import.log" | grep -q '^\[success\]' ||
        fail "the import did not bring in the $kind: $(tr '\n' ' ' <"$work/import.log")"
done
graph_template=$(sql cacti -e "SELECT id FROM graph_templates WHERE hash = '$graph_template_hash'")
[ -n "$graph_template" ] || fail "no graph template with hash $graph_template_hash after the import"
device_template=$(sql cacti -e "SELECT id FROM host_template WHERE hash = '$device_template_hash'")
[ -n "$device_template" ] || fail "no device template with hash $device_template_hash after the import"
[ "$(sql cacti -e "SELECT graph_template_id FROM host_template_graph WHERE host_template_id = $device_template")" = "$graph_template" ] ||
    fail "the device template does not give a device the graph template"
input_string=$(sql cacti -e "SELECT input_string FROM data_input WHERE hash = '$data_input_hash'")
[ "$input_string" = "<path_php_binary> -q $wrapper <hostname> <port>" ] ||
    fail "the imported data input method runs '$input_string'"
echo "imported $template"

echo "== device and graph"
start_stand_in "$responder" 12 64 0
out=$(php "$cacti/cli/add_device.php" --description=status-query-check --ip=127.0.0.1 --template=0 \
    --avail=none --version=0 2>&1) || fail "add_device.php failed: $out"
device=$(sed -n 's/.*new device-id: (\([0-9]*\)).*/\1/p' <<<"$out")
[ -n "$device" ] || fail "add_device.php said: $out"
out=$(php "$cacti/cli/add_graphs.php" --graph-type=cg --graph-template-id="$graph_template" \
    --host-id="$device" --input-fields="port=$stand_in_port" 2>&1) || fail "add_graphs.php failed: $out"
graph=$(sed -n 's/.*Graph Added - Graph\[\([0-9]*\)\].*/\1/p' <<<"$out")
[ -n "$graph" ] || fail "add_graphs.php said: $out"
# titles: every graph's title as Cacti keeps it, which graph lists and images show, one a line.
titles() { sql cacti -e "SELECT title_cache FROM graph_templates_graph WHERE local_graph_id > 0 ORDER BY title_cache"; }
# Cacti keeps a graph's title before its data source is made: without the plugin the port is missing.
[ "$(titles)" = "status-query-check:|input_port| - Users" ] ||
    fail "without the plugin Cacti kept the title '$(titles)'; is the plugin still needed?"
php "$cacti/cli/poller_graphs_reapply_names.php" --host-id=all >"$work/reapply.log" 2>&1 ||
    fail "poller_graphs_reapply_names.php failed: $(tail -n 3 "$work/reapply.log")"
[ "$(titles)" = "status-query-check:$stand_in_port - Users" ] ||
    fail "poller_graphs_reapply_names.php left the title '$(titles)'"
echo "without the plugin: the kept title has |input_port|; poller_graphs_reapply_names.php mends it"

echo "== the plugin, and graphs made every way"
# The guide's line that installs and enables it.
plugin_command=$(grep -F "php -r 'include \"/usr/share/cacti/site/include/cli_check.php\"; api_plugin_install" docs/cacti.md |
    sed 's/^ *//')
[ -n "$plugin_command" ] || fail "docs/cacti.md has no line that installs the plugin"
out=$(eval "$plugin_command" 2>&1) || fail "the guide's plugin line failed: $out"
# Status 1: installed and enabled.
[ "$(sql cacti -e "SELECT status FROM plugin_config WHERE directory = 'statusquery'")" = 1 ] ||
    fail "the plugin is not enabled after the guide's line: $out"
# The guide's command for a second server on one address, as the guide gives it.
second_port_command=$(grep -F 'port=5122" --force' docs/cacti.md | sed -e 's/^ *//' \
    -e "s/<graph-template-id>/$graph_template/" -e "s/<device-id>/$device/")
[[ $second_port_command == "php /usr/share/cacti/cli/add_graphs.php "* ]] ||
    fail "docs/cacti.md has no add_graphs.php line for a second port: $second_port_command"
out=$(eval "$second_port_command" 2>&1) || fail "the guide's second-port command failed: $out"
grep -q 'Graph Added' <<<"$out" || fail "the guide's second-port command said: $out"
# A device added with the device template gets its graph, for port 5121.
out=$(php "$cacti/cli/add_device.php" --description=status-query-template --ip=localhost \
    --template="$device_template" --avail=none --version=0 2>&1) || fail "add_device.php with the device template failed: $out"
# The guide's loop, over a file of three servers: one more on the first device's address, two on a new one.
fenced_loop=$(awk '$0 == "```sh" { getline; if ($0 ~ /^# Adds the servers of servers.txt/) { inside = 1 } }
    inside && /^```/ { exit } inside { print }' docs/cacti.md)
[ -n "$fenced_loop" ] || fail "docs/cacti.md has no loop over servers.txt"
printf '127.0.0.1 5123\n127.0.0.3 5121\n127.0.0.3 5124\n' >"$work/servers.txt"
(cd "$work" && bash -e <<<"$fenced_loop") >"$work/loop.log" 2>&1 ||
    fail "the guide's loop failed: $(tail -n 5 "$work/loop.log")"
expected=$(sort <<EOF
127.0.0.3:5121 - Users
127.0.0.3:5124 - Users
status-query-check:5122 - Users
status-query-check:5123 - Users
status-query-check:$stand_in_port - Users
status-query-template:5121 - Users
EOF
)
[ "$(titles)" = "$expected" ] || { diff <(echo "$expected") <(titles) >&2; fail "with the plugin Cacti kept other titles"; }
echo "with the plugin: the guide's second port, the device template's graph and the loop's three kept titled by their ports"
# The title Cacti gives rrdtool for each graph's PNG, which must be the kept one.
# shellcheck disable=SC2016 # PHP code, not shell
png_titles=$(php -r 'include "/usr/share/cacti/site/include/cli_check.php";
    include_once $config["library_path"] . "/rrd.php";
    foreach (db_fetch_assoc("SELECT local_graph_id FROM graph_templates_graph WHERE local_graph_id > 0") as $row) {
        ob_start();
        rrdtool_function_graph($row["local_graph_id"], 0, ["print_source" => true]);
        // Escaped for HTML twice: once in the command, once as it is printed.
        $source = html_entity_decode(html_entity_decode(ob_get_clean(), ENT_QUOTES | ENT_HTML5), ENT_QUOTES | ENT_HTML5);
        echo preg_match("/--title=([\x27\"])(.*?)\\1/", $source, $title) ? $title[2] : "no title in: $source", "\n";
    }' 2>/dev/null | sort)
[ "$png_titles" = "$expected" ] || { diff <(echo "$expected") <(echo "$png_titles") >&2; fail "Cacti titles the PNGs otherwise"; }
echo "the PNGs are titled the same"

# The poller asks only what is in its cache: these graphs, on loopback, and nothing else.
items=$(sql cacti -e "SELECT arg1 FROM poller_item ORDER BY arg1")
expected_items=$(for server in "127.0.0.1' '$stand_in_port" "127.0.0.1' '5122" "127.0.0.1' '5123" \
    "127.0.0.3' '5121" "127.0.0.3' '5124" "localhost' '5121"; do
    echo "/usr/bin/php -q $wrapper '$server'"
done | sort)
[ "$items" = "$expected_items" ] || { diff <(echo "$expected_items") <(echo "$items") >&2; fail "the poller would run other commands"; }
rrds=$(sql cacti -e "SELECT rrd_path FROM poller_item" | tr '\n' ' ')
rrd=$(sql cacti -e "SELECT rrd_path FROM poller_item WHERE arg1 LIKE '%$stand_in_port%'")
command="/usr/bin/php -q $wrapper '127.0.0.1' '$stand_in_port'"
# shellcheck disable=SC2086 # Cacti's paths, without blanks
rm -f $rrds # left by an earlier run that stopped before its cleanup
[ "$(sql cacti -e "SELECT name_cache FROM data_template_data WHERE local_data_id = (SELECT local_data_id FROM poller_item WHERE arg1 LIKE '%$stand_in_port%')")" = \
    "status-query-check:$stand_in_port - Users" ] || fail "the data source is not named by its port"
echo "graph $graph on device $device runs: $command"

no_poller_jobs() { ! pgrep -u www-data -f "$cacti/site/" >/dev/null; }
# poll: one run of Cacti's poller, as Debian's cron file runs it; prints the RRD's last update.
poll() {
    runuser -u www-data -- php "$cacti/site/poller.php" --force >>"$work/poller.log" 2>&1 ||
        fail "poller.php failed: $(tail -n 3 "$work/poller.log")"
    # The poller leaves jobs running in the background (maintenance, statistics): they end by
    # themselves, before the next poll and before their database stops.
    wait_for 60 "the jobs Cacti's poller started to end" no_poller_jobs || exit 1
    [ -f "$rrd" ] || fail "the poller made no $rrd: $(tail -n 3 /var/log/cacti/cacti.log)"
    rrdtool lastupdate "$rrd" | tail -n 1
}

echo "== poll the stand-in server"
started=$(date +%s)
update=$(poll)
read -r stamp users max <<<"$update"
[ "${stamp%:}" -ge "$started" ] || fail "the RRD's last update ($update) is older than this poll"
[ "$users $max" = "12 64" ] || fail "the RRD holds '$users $max' after a poll of 12 and 64 users"
echo "RRD: $update"

echo "== poll with the server stopped"
stop_stand_in
# One update a second at most: the next poll must come a second later.
after() { [ "$(date +%s)" -gt "$1" ]; }
wait_for 5 "the next second" after "${stamp%:}" || exit 1
update=$(poll)
read -r stamp2 users max <<<"$update"
[ "${stamp2%:}" -gt "${stamp%:}" ] || fail "the poll with the server stopped updated nothing ($update)"
[ "$users $max" = "U U" ] || fail "the RRD holds '$users $max' for an outage, not unknown"
echo "RRD: $update"
# Cacti sends the data collectors' standard error to its error log: the line names the server.
stderr_log=$(sql cacti -e "SELECT value FROM settings WHERE name = 'path_stderrlog'")
grep -qxF "status-query 127.0.0.1:$stand_in_port: recvfrom failed." "${stderr_log:-$cacti/site/log/cacti_stderr.log}" ||
    fail "Cacti's error log ${stderr_log:-$cacti/site/log/cacti_stderr.log} has no line naming 127.0.0.1:$stand_in_port"
echo "${stderr_log:-$cacti/site/log/cacti_stderr.log}: status-query 127.0.0.1:$stand_in_port: recvfrom failed."

echo "== what a missed poll leaves in an RRD of this template"
# The data source's step and heartbeat as Cacti made them, replayed on a copy with polls 300 s
# apart: one unknown poll between counts leaves every step known (the step holding the previous
# count), two leave one step unknown, a gap. docs/cacti.md says so.
read -r step heartbeat < <(rrdtool info "$rrd" |
    awk -F' = ' '$1 == "step" { s = $2 } $1 == "ds[users].minimal_heartbeat" { h = $2 } END { print s, h }')
[ "$step $heartbeat" = "300 600" ] || fail "the RRD has step $step and heartbeat $heartbeat, not 300 and 600"
# replay VALUE...: the users a poll a step gives, from a step boundary on; prints the
# unknown steps among those the polls closed.
replay() {
    local start=1800000000 at value
    rrdtool create "$work/replay.rrd" --step "$step" --start "$start" "DS:users:GAUGE:$heartbeat:0:255" \
        RRA:AVERAGE:0.5:1:100
    at=$((start + 10))
    for value in "$@"; do
        rrdtool update "$work/replay.rrd" "$at:$value"
        at=$((at + step))
    done
    # The last row is the step the last poll opened, still unknown.
    rrdtool fetch "$work/replay.rrd" AVERAGE --start "$start" --end "$((start + step * ($# - 1)))" |
        sed '$d' | grep -ci nan || true
}
[ "$(replay 20 21 U 22 23)" = 0 ] || fail "one missed poll left an unknown step"
[ "$(replay 20 21 U U 22 23)" = 1 ] || fail "two missed polls left no unknown step"
echo "one missed poll: no gap; two: a gap of one step"
# The same with Cacti's 1-minute profile, polls a minute apart.
read -r step heartbeat < <(sql cacti -e "SELECT step, heartbeat FROM data_source_profiles WHERE name = '1 Minute Collection'")
[ "$step $heartbeat" = "60 600" ] || fail "Cacti's 1-minute profile has step $step and heartbeat $heartbeat, not 60 and 600"
[ "$(replay 20 21 U 22 23)" = 0 ] || fail "with the 1-minute profile one missed poll left an unknown step"
[ "$(replay 20 21 U U 22 23)" = 1 ] || fail "with the 1-minute profile two missed polls left no unknown step"
echo "the same with the 1-minute profile (step 60 s, heartbeat 600 s)"

echo "== graph"
# shellcheck disable=SC2016 # PHP code, not shell
php -r 'include "/usr/share/cacti/site/include/cli_check.php";
    include_once $config["library_path"] . "/rrd.php";
    $png = rrdtool_function_graph((int)$argv[1], 0, ["graph_start" => -3600, "graph_end" => 0]);
    file_put_contents($argv[2], $png);' "$graph" "$work/graph.png" >/dev/null 2>&1 || true
[ "$(head -c 4 "$work/graph.png" 2>/dev/null | od -An -c | tr -d ' ')" = '211PNG' ] ||
    fail "Cacti did not render graph $graph: $(head -c 200 "$work/graph.png" 2>/dev/null)"
[ -z "$png_out" ] || cp "$work/graph.png" "$png_out"
echo "graph $graph rendered, $(wc -c <"$work/graph.png") bytes${png_out:+, kept in $png_out}"
echo "== a second device on one address"
out=$(php "$cacti/cli/add_device.php" --description=status-query-second --ip=127.0.0.1 --template=0 \
    --avail=none --version=0 2>&1) && fail "add_device.php took a second device on 127.0.0.1: $out"
grep -q "This IP already exists in the database" <<<"$out" || fail "add_device.php said: $out"
[ "$(sql cacti -e "SELECT description FROM host WHERE id = $device")" = status-query-second ] ||
    fail "add_device.php did not rename the device it refused a second of, as docs/cacti.md says"
echo "add_device.php refuses a second device on 127.0.0.1, renaming the first"
echo "check-cacti: all passed"
