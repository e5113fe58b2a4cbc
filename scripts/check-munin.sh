#!/usr/bin/env bash
# Tests the Munin plugin in the real Munin 2.0 of Debian 12, all on loopback: munin-run
# asks the installed plugin for its config and values (a live, a silent and a closed
# server), then munin-node serves it to munin-update, and munin-cron, as the munin user,
# stores the values and draws the graph.
#
#   scripts/check-munin.sh [GRAPH.png]
#
# Run as root: it installs Debian's packages, builds and installs the .deb, and starts
# munin-node on a free loopback port in a mount namespace of its own, where its plugin
# and plugin-conf.d folders are this check's; it stops it by PID. Where no mount namespace
# can be made (a chroot), it says so and stops after munin-run. munin-update runs under
# faketime, five minutes further on each run, so that polls five minutes apart take
# seconds. With GRAPH.png it polls for a day, the server missing some polls, and keeps the
# day graph there (docs/munin-users.png); without, for half an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/stand-in-server.sh
source scripts/stand-in-server.sh

[ "$(id -u)" -eq 0 ] || fail "run it as root: it installs packages and starts munin-node"
png_out=${1:+$(realpath -m "$1")}
namespaces=yes
unshare -m true 2>/dev/null || namespaces=
[ -n "$namespaces" ] || [ -z "$png_out" ] || fail "no mount namespace can be made here for munin-node"

echo "== packages"
need_packages cmake ninja-build g++ libboost-dev dpkg-dev file munin munin-node faketime rrdtool ||
    fail "apt-get install failed"

echo "== the .deb and the stand-in server"
install_built_package || fail "building or installing the .deb failed"
plugin=/usr/share/munin/plugins/status_query_
plugin_conf=/etc/munin/plugin-conf.d/status-query
for file in "$plugin" "$plugin_conf"; do
    dpkg -S "$file" >/dev/null 2>&1 || fail "the package did not install $file"
done
responder=$repo/build/package-linux/tests/status-responder
[ -x "$responder" ] || fail "the package build made no $responder"

work=$(mktemp -d /tmp/check-munin.XXXXXX)
chmod 755 "$work"
at_exit rm -rf "$work"
# The plugins this check's munin-node serves, and its plugin-conf.d: Debian's, and the
# package's with its examples of a timeout and thresholds turned on, the warning at 25%.
mkdir "$work/plugins" "$work/plugin-conf.d"
cp /etc/munin/plugin-conf.d/munin-node "$work/plugin-conf.d/"
sed -e 's/^#env\.timeout 3$/env.timeout 2/' -e 's/^#env\.warning 80%$/env.warning 25%/' \
    -e 's/^#env\.critical 95%$/env.critical 95%/' "$plugin_conf" >"$work/plugin-conf.d/status-query"
for line in 'env.timeout 2' 'env.warning 25%' 'env.critical 95%'; do
    grep -qxF "$line" "$work/plugin-conf.d/status-query" || fail "$plugin_conf has no example for $line"
done

start_stand_in "$responder" 12 64 0
live=$stand_in_port
start_stand_in "$responder" 1 1 0
silent=$stand_in_port
kill -STOP "$stand_in_pid"
start_stand_in "$responder" 1 1 1
closed=$stand_in_port
stop_pid "$stand_in_pid"
for port in "$live" "$silent" "$closed"; do
    ln -s "$plugin" "$work/plugins/status_query_127.0.0.1_$port"
done

echo "== munin-run"
# run PORT COMMAND [PLUGIN-CONF-DIR]: munin-run's output for the plugin linked for that port.
run() {
    munin-run --servicedir "$work/plugins" --sconfdir "${3:-/etc/munin/plugin-conf.d}" \
        "status_query_127.0.0.1_$1" "$2" 2>"$work/munin-run.err"
}
expected_config="graph_title Users on 127.0.0.1:$live
graph_vlabel users
graph_category network"
config=$(run "$live" config)
[ "$(head -n 3 <<<"$config")" = "$expected_config" ] || fail "config gave: $config"
for line in "users.label users" "maxusers.label max users" "users.min 0" "maxusers.max 255"; do
    grep -qxF "$line" <<<"$config" || fail "config has no line '$line': $config"
done
# Thresholds from env.warning and env.critical, a share worked out from the max user count.
config=$(run "$live" config "$work/plugin-conf.d")
for line in "users.warning 16" "users.critical 60"; do
    grep -qxF "$line" <<<"$config" || fail "config with 25% and 95% of 64 has no line '$line': $config"
done
echo "config: users.warning 16 and users.critical 60 for env.warning 25% and env.critical 95% of 64"
# Each form of a threshold, and the wrong ones left out with a message.
# env.warning | the line config gives (empty for none) | message
thresholds=("80|users.warning 80|" "5:|users.warning 5:|" "10%:90%|users.warning 7:57|"
    ":50%|users.warning :32|" "1:2:3||status_query_: env.warning is not a threshold: 1:2:3"
    "50%%||status_query_: env.warning is not a threshold: 50%%")
for case in "${thresholds[@]}"; do
    IFS='|' read -r warning expected message <<<"$case"
    ln -sf "$plugin" "$work/status_query_127.0.0.1_$live"
    got=$(warning=$warning "$work/status_query_127.0.0.1_$live" config 2>"$work/config.err" |
        grep '^users\.warning ' || true)
    [ "$got" = "$expected" ] || fail "env.warning $warning gave '$got'"
    [ -z "$message" ] || grep -qxF "$message" "$work/config.err" || fail "env.warning $warning said: $(cat "$work/config.err")"
done
rm "$work/status_query_127.0.0.1_$live"
echo "thresholds: a count, N:, N%:M%, :N% worked out in users; wrong ones left out with a message"
# port | plugin-conf.d | values | message on standard error
cases=("$live|/etc/munin/plugin-conf.d|users.value 12 maxusers.value 64|"
    "$closed|/etc/munin/plugin-conf.d|users.value U maxusers.value U|status-query 127.0.0.1:$closed: recvfrom failed."
    "$silent|$work/plugin-conf.d|users.value U maxusers.value U|status-query 127.0.0.1:$silent: timed out after 2 s")
for case in "${cases[@]}"; do
    IFS='|' read -r port conf values message <<<"$case"
    started=$SECONDS
    got=$(run "$port" fetch "$conf" | tr '\n' ' ')
    [ "$got" = "$values " ] || fail "fetch for 127.0.0.1:$port gave: $got"
    grep -qxF "$message" "$work/munin-run.err" || [ -z "$message" ] ||
        fail "fetch for 127.0.0.1:$port said: $(cat "$work/munin-run.err")"
    [ $((SECONDS - started)) -le 5 ] || fail "fetch for 127.0.0.1:$port took $((SECONDS - started)) s"
    echo "fetch 127.0.0.1:$port: $got${message:+($message)}"
done

echo "== munin-node-configure"
# suggest names a link for each server of env.servers; --shell makes them, and once they are
# there, even with --remove-also, it has nothing more to do.
mkdir "$work/library" "$work/configured" "$work/configure-conf.d"
ln -s "$plugin" "$work/library/status_query_"
{
    cat "$plugin_conf"
    echo "env.servers 127.0.0.1:$live, 127.0.0.1 server1.example.org:5122"
} >"$work/configure-conf.d/status-query"
configure() {
    munin-node-configure --libdir "$work/library" --servicedir "$work/configured" \
        --sconfdir "$work/configure-conf.d" "$@" 2>"$work/configure.err"
}
commands=$(configure --shell) || fail "munin-node-configure --shell failed: $(cat "$work/configure.err")"
# It lists the links in the order of their names, whatever port the live server got.
expected=$(for name in "127.0.0.1_$live" 127.0.0.1_5121 server1.example.org_5122; do
    echo "ln -s '$work/library/status_query_' '$work/configured/status_query_$name'"
done | sort)
[ "$(sort <<<"$commands")" = "$expected" ] || fail "munin-node-configure --shell gave: $commands"
sh -e <<<"$commands"
commands=$(configure --shell --remove-also) || fail "munin-node-configure failed: $(cat "$work/configure.err")"
[ -z "$commands" ] || fail "munin-node-configure --shell --remove-also with the links made gave: $commands"
got=$(munin-run --servicedir "$work/configured" --sconfdir "$work/configure-conf.d" "status_query_127.0.0.1_$live" |
    tr '\n' ' ')
[ "$got" = "users.value 12 maxusers.value 64 " ] || fail "the link munin-node-configure made gave: $got"
echo "munin-node-configure --shell: a link for each of the 3 servers in env.servers; then nothing to do"

if [ -z "$namespaces" ]; then
    echo "== (no mount namespace here for munin-node's folders: munin-node, munin-update and munin-cron not run)"
    echo "check-munin: all passed"
    exit 0
fi
echo "== munin-node and munin-cron"
node_port=$(free_tcp_port 14949) || fail "no free loopback port for munin-node"
cat >"$work/munin-node.conf" <<EOF
log_level 4
host_name monitor.example.org
log_file $work/munin-node.log
pid_file $work/munin-node.pid
background 0
setsid 0
user root
group root
ignore_file [\#~]\$
host 127.0.0.1
port $node_port
allow ^127\.0\.0\.1\$
EOF
# The one plugin the history below polls, linked before munin-node starts, which reads the
# folder then: in the graph kept, the usual port.
stop_stand_in
rm "$work/plugins/"status_query_*
history_port=$live
[ -z "$png_out" ] || history_port=5121
ln -s "$plugin" "$work/plugins/status_query_127.0.0.1_$history_port"
# shellcheck disable=SC2016 # the inner shell expands them
unshare -m sh -c 'mount --bind "$1/plugins" /etc/munin/plugins &&
    mount --bind "$1/plugin-conf.d" /etc/munin/plugin-conf.d &&
    exec munin-node --foreground --config "$1/munin-node.conf"' - "$work" >"$work/munin-node.out" 2>&1 &
node_pid=$!
stop_at_exit "$node_pid" munin-node
node_up() { tcp_port_free "$node_port" && return 1; kill -0 "$node_pid"; }
wait_for 30 "munin-node on 127.0.0.1:$node_port" node_up || exit 1

mkdir "$work/db" "$work/www" "$work/log" "$work/run"
chown munin:munin "$work/db" "$work/www" "$work/log" "$work/run"
cat >"$work/munin.conf" <<EOF
dbdir $work/db
htmldir $work/www
logdir $work/log
rundir $work/run
tmpldir /etc/munin/templates
staticdir /etc/munin/static
graph_strategy cron
html_strategy cron
contact.check.command cat >>$work/log/limits.txt
[check;monitor.example.org]
    address 127.0.0.1
    port $node_port
    use_node_name no
EOF
as_munin() { runuser -u munin -- "$@"; }
# history PORT POLLS DOWN...: a poll every five minutes of faked time up to now, the stand-in
# on PORT answering with a count that rises and falls, and not there for the polls numbered
# DOWN. The polls are munin-update's, the last munin-cron's, which also draws the graphs.
history() {
    local port=$1 polls=$2 poll at users command
    shift 2
    for ((poll = 1; poll <= polls; poll++)); do
        at=$(($(date +%s) - (polls - poll) * 300))
        users=$((20 + 18 * poll * (polls - poll) * 4 / (polls * polls) + poll % 3))
        if [[ " $* " != *" $poll "* ]]; then
            start_stand_in_on "$port" "$responder" "$users" 64 1 || fail "no stand-in could take port $port"
        fi
        command=/usr/share/munin/munin-update
        [ "$poll" -lt "$polls" ] || command=munin-cron
        as_munin faketime -f "@$(date -d "@$at" '+%Y-%m-%d %H:%M:%S')" "$command" --config "$work/munin.conf" \
            >>"$work/log/cron.out" 2>&1 || fail "$command failed: $(tail -n 5 "$work/log/cron.out")"
        stop_stand_in
    done
}
if [ -n "$png_out" ]; then
    # A day: the server misses one poll in the morning and is gone for an hour in the afternoon.
    # shellcheck disable=SC2046 # the numbers of the polls
    history "$history_port" 288 100 $(seq 200 211)
else
    history "$history_port" 6 4
fi
rrd=$(find "$work/db/check" -name "monitor.example.org-status_query_127_0_0_1_${history_port}-users-g.rrd")
[ -n "$rrd" ] || fail "munin-update made no RRD for users: $(tail -n 5 "$work/log/munin-update.log")"
# The last poll's counts: users as history gave them at the end, max users 64.
last=$(rrdtool lastupdate "$rrd" | tail -n 1)
[ "${last#*: }" = 20 ] || fail "the users RRD's last update is $last, not 20"
last_max=$(rrdtool lastupdate "${rrd/-users-g/-maxusers-g}" | tail -n 1)
[ "${last_max#*: }" = 64 ] || fail "the max users RRD's last update is $last_max, not 64"
png=$(find "$work/www" -name "status_query_127_0_0_1_${history_port}-day.png")
if [ -z "$png" ] || [ "$(head -c 4 "$png" | od -An -c | tr -d ' ')" != '211PNG' ]; then
    fail "munin-cron drew no day graph: $(find "$work/www" -name '*.png' | head -n 20)"
fi
[ -z "$png_out" ] || cp "$png" "$png_out"
echo "munin-update stored $rrd ($last); munin-cron drew $(basename "$png")${png_out:+, kept in $png_out}"
# munin-cron's munin-limits: 20 users is over the warning of 25% of 64, and under the critical.
grep -qF "Users on 127.0.0.1:$history_port" "$work/log/limits.txt" 2>/dev/null &&
    grep -qF "WARNINGs: users is 20.00 (outside range [:16])" "$work/log/limits.txt" ||
    fail "munin-limits sent no warning for 20 users: $(cat "$work/log/limits.txt" 2>/dev/null)"
grep -qF CRITICALs "$work/log/limits.txt" && fail "munin-limits sent a critical: $(cat "$work/log/limits.txt")"
echo "munin-limits: $(grep -F WARNINGs "$work/log/limits.txt" | head -n 1 | tr -d '\t')"
echo "check-munin: all passed"
