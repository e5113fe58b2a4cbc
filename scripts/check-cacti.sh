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
# The hashes of status_query_template.xml.in, which stay the same across imports.
graph_template_hash=37d0ce18a3d56a698ff4b9e3e821d10c
data_input_hash=415b850a445370d38441bcb402064a71

work=$(mktemp -d /tmp/check-cacti.XXXXXX)
chmod 755 "$work" # www-data's poller reaches the database's socket through it
socket=$work/run/mysqld.sock
mariadb_pid='' rrd=''
cleanup() {
    stop_pid "$mariadb_pid" MariaDB
    [ ! -f "$work/debian.php.orig" ] || cp -p "$work/debian.php.orig" /etc/cacti/debian.php
    [ -z "$rrd" ] || rm -f "$rrd"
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
for kind in "GPRINT Preset" "Data Input Method" "Data Template" "Graph Template"; do
    grep -A1 -x "$kind" "$work/import.log" | grep -q '^\[success\]' ||
        fail "the import did not bring in the $kind: $(tr '\n' ' ' <"$work/import.log")"
done
graph_template=$(sql cacti -e "SELECT id FROM graph_templates WHERE hash = '$graph_template_hash'")
[ -n "$graph_template" ] || fail "no graph template with hash $graph_template_hash after the import"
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
# The poller asks only what is in its cache: this device, on loopback, and nothing else.
items=$(sql cacti -e "SELECT CONCAT(rrd_path, ' ', arg1) FROM poller_item")
[ "$(wc -l <<<"$items")" = 1 ] || fail "the poller would run more than this graph: $items"
read -r rrd command <<<"$items"
[ "$command" = "/usr/bin/php -q $wrapper '127.0.0.1' '$stand_in_port'" ] ||
    fail "the poller would run: $command"
rm -f "$rrd" # left by an earlier run that stopped before its cleanup
echo "graph $graph on device $device runs: $command"
# Two servers on one address are told apart by the port in the graph's and data source's titles.
# shellcheck disable=SC2016 # PHP code, not shell
titles=$(php -r 'include "/usr/share/cacti/site/include/cli_check.php";
    echo get_graph_title((int)$argv[1]), "\n", get_data_source_title((int)$argv[2]), "\n";' "$graph" \
    "$(sql cacti -e "SELECT local_data_id FROM poller_item")")
[ "$titles" = "status-query-check:$stand_in_port - Users
status-query-check:$stand_in_port - Users" ] || fail "the graph and data source are titled: $titles"
echo "graph and data source titled: status-query-check:$stand_in_port - Users"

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
echo "check-cacti: all passed"
