#!/usr/bin/env bash
# The Nagios plugin against status-responder on loopback, one row a case.
#   check_status_query_test.sh <status-query> <status-responder> <plugin>
set -u
tool=$1
responder=$2
plugin=$3
failures=0
passes=0

# shellcheck source=../../scripts/stand-in-server.sh
. "$(dirname "$0")/../../scripts/stand-in-server.sh"

# serve USERS MAX [LENGTH]: a stand-in server answering one query, on $port.
serve() {
    start_stand_in "$responder" "$1" "$2" 1 "${3:-12}" || exit 1
    port=$stand_in_port
}

# expect NAME CODE OUTPUT -- PLUGIN-ARGUMENTS... ("PORT" stands for $port)
expect() {
    local name=$1 code=$2 output=$3
    shift 4
    local arguments=("${@//PORT/$port}")
    local got status
    got=$(STATUS_QUERY=${STATUS_QUERY:-$tool} "$plugin" "${arguments[@]}")
    status=$?
    # The query's time varies: a well-formed one reads as T, anything else stays to fail.
    got=$(sed -E 's/ time=[0-9]+\.[0-9]{6}s;;;0$/ time=Ts;;;0/' <<<"$got")
    if [ "$status" = "$code" ] && [ "$got" = "$output" ]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        echo "FAIL $name: exit $status (wanted $code), output: $got"
        echo "     wanted output: $output"
    fi
}

# name | users max | expected exit | expected output | plugin arguments
# Thresholds: a count or a share ends each range; the ends are inside it.
rows=(
    "no thresholds|12 64|0|OK - 12 users of 64 \| users=12;;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT"
    "under both|12 64|0|OK - 12 users of 64 \| users=12;20;30;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "at the warning threshold|20 64|0|OK - 20 users of 64 \| users=20;20;30;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "above warning|21 64|1|WARNING - 21 users of 64 \| users=21;20;30;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "at the critical threshold|30 64|1|WARNING - 30 users of 64 \| users=30;20;30;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "above critical|31 64|2|CRITICAL - 31 users of 64 \| users=31;20;30;0;64 maxusers=64 time=Ts;;;0|-H localhost -p PORT -w 20 -c 30"
    "share of max, warning|40 64|1|WARNING - 40 users of 64 \| users=40;32;57;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 50% -c 90%"
    "share of max, critical|60 64|2|CRITICAL - 60 users of 64 \| users=60;32;57;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 50% -c 90%"
    "share of max, just under|57 64|1|WARNING - 57 users of 64 \| users=57;32;57;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 50% -c 90%"
    "full server, critical only|255 255|2|CRITICAL - 255 users of 255 \| users=255;;254;0;255 maxusers=255 time=Ts;;;0|-H 127.0.0.1 -p PORT -c 254"
    "N: at its end|10 64|0|OK - 10 users of 64 \| users=10;10:;5:;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10: -c 5:"
    "N: below its end|9 64|1|WARNING - 9 users of 64 \| users=9;10:;5:;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10: -c 5:"
    "N: critical below|4 64|2|CRITICAL - 4 users of 64 \| users=4;10:;5:;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10: -c 5:"
    "N: empty server|0 64|2|CRITICAL - 0 users of 64 \| users=0;;1:;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -c 1:"
    "~:N at its end|20 64|0|OK - 20 users of 64 \| users=20;20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w ~:20"
    "~:N above its end|21 64|1|WARNING - 21 users of 64 \| users=21;20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w ~:20"
    "0:N, a plain upper bound|21 64|2|CRITICAL - 21 users of 64 \| users=21;;20;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -c 0:20"
    "N:M at its start|10 64|0|OK - 10 users of 64 \| users=10;10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10:20"
    "N:M below its start|9 64|1|WARNING - 9 users of 64 \| users=9;10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10:20"
    "N:M at its end|20 64|0|OK - 20 users of 64 \| users=20;10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10:20"
    "N:M above its end|21 64|1|WARNING - 21 users of 64 \| users=21;10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10:20"
    "@N:M below its start|9 64|0|OK - 9 users of 64 \| users=9;@10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @10:20"
    "@N:M at its start|10 64|1|WARNING - 10 users of 64 \| users=10;@10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @10:20"
    "@N:M at its end|20 64|1|WARNING - 20 users of 64 \| users=20;@10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @10:20"
    "@N:M above its end|21 64|0|OK - 21 users of 64 \| users=21;@10:20;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @10:20"
    "@N, an empty server|0 64|1|WARNING - 0 users of 64 \| users=0;@0:0;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @0"
    "@ inside the warning, critical|3 64|2|CRITICAL - 3 users of 64 \| users=3;@0:5;@0:3;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @0:5 -c @0:3"
    "shares at both ends, inside|22 64|0|OK - 22 users of 64 \| users=22;22:57;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 33%:90%"
    "a share's lower end is exact|21 64|1|WARNING - 21 users of 64 \| users=21;22:57;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 33%:90%"
    "a count and a share|58 64|1|WARNING - 58 users of 64 \| users=58;5:57;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 5:90%"
    "long options|21 64|1|WARNING - 21 users of 64 \| users=21;20;30;0;64 maxusers=64 time=Ts;;;0|--hostname=127.0.0.1 --port PORT --warning=20 --critical 30 --timeout=5"
    "values joined to short options|31 64|2|CRITICAL - 31 users of 64 \| users=31;20;30;0;64 maxusers=64 time=Ts;;;0|-H127.0.0.1 -pPORT -w20 -c30 -t5"
    "a timeout the reply beats|12 64|0|OK - 12 users of 64 \| users=12;;;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -t 5:OK"
    # Equal or overlapping ranges: a count in both is CRITICAL, as the standard plugins have it.
    "equal ranges, under both|20 64|0|OK - 20 users of 64 \| users=20;20;20;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 20 -c 20"
    "equal ranges, over both|21 64|2|CRITICAL - 21 users of 64 \| users=21;20;20;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 20 -c 20"
    "warning above critical|55 64|2|CRITICAL - 55 users of 64 \| users=55;60;50;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 60 -c 50"
    "warning above critical, under both|45 64|0|OK - 45 users of 64 \| users=45;60;50;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 60 -c 50"
    "lower ends, in critical's only|21 64|2|CRITICAL - 21 users of 64 \| users=21;10:;22:;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 10: -c 22:"
    "@ warning inside @ critical|15 64|2|CRITICAL - 15 users of 64 \| users=15;@10:20;@5:25;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w @10:20 -c @5:25"
    "shares overlapping|55 64|2|CRITICAL - 55 users of 64 \| users=55;57;51;0;64 maxusers=64 time=Ts;;;0|-H 127.0.0.1 -p PORT -w 90% -c 80%"
    "a count past a share of a small server|1 4|3|UNKNOWN - not a threshold for 4 max users: 5:90%|-H 127.0.0.1 -p PORT -w 5:90%"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name counts code output arguments <<<"${row//\\|/$'\x1f'}"
    output=${output//$'\x1f'/|}
    read -r users max <<<"$counts"
    serve "$users" "$max"
    # shellcheck disable=SC2086
    expect "$name" "$code" "$output" -- $arguments
    stop_stand_in
done

serve 12 64 11
expect "reply without max user count" 2 "CRITICAL - 127.0.0.1:$port: Malformed packet (no max user count)" -- -H 127.0.0.1 -p PORT
stop_stand_in

# A port nobody listens on: bind one, then let it go.
serve 1 1
stop_stand_in
expect "closed port" 2 "CRITICAL - 127.0.0.1:$port: recvfrom failed." -- -H 127.0.0.1 -p PORT

# The failures that name the wait, from status-query's own messages: a tool
# that gives each message at once stands in for the ten seconds of a real one.
# message | expected text after "CRITICAL - "
messages=(
    "Timed out.|no reply from server1.example.org:5122 within 10 s"
    "Failed to resolve hostname.|no IPv4 address for server1.example.org (the name lookup failed or took over 10 s)"
    "sendto failed.|server1.example.org:5122: sendto failed."
    "|server1.example.org:5122: status-query failed with exit status 255"
)
failing_tool=$(mktemp)
at_exit rm -f "$failing_tool"
for row in "${messages[@]}"; do
    IFS='|' read -r message text <<<"$row"
    printf '#!/bin/sh\necho "users:0 maxusers:0"\n[ -z "%s" ] || echo "%s" >&2\nexit 255\n' "$message" "$message" >"$failing_tool"
    chmod 755 "$failing_tool"
    STATUS_QUERY=$failing_tool expect "message: ${message:-none}" 2 "CRITICAL - $text" -- -H server1.example.org -p 5122
done

port=5121
expect "no address" 3 "UNKNOWN - no server address given (-H)" -- -p 5121
expect "address like an option" 3 "UNKNOWN - not a server address: --help" -- -H --help
expect "port text" 3 "UNKNOWN - not a port: 12ab" -- -H 127.0.0.1 -p 12ab
expect "port 0" 3 "UNKNOWN - not a port: 0" -- -H 127.0.0.1 -p 0
expect "threshold text" 3 "UNKNOWN - not a threshold: abc" -- -H 127.0.0.1 -w abc
expect "share over 100" 3 "UNKNOWN - not a threshold: 101%" -- -H 127.0.0.1 -c 101%
expect "stray argument" 3 "UNKNOWN - unexpected argument: extra" -- -H 127.0.0.1 extra
STATUS_QUERY=/nonexistent/status-query expect "no tool" 3 "UNKNOWN - cannot run /nonexistent/status-query" -- -H 127.0.0.1
# Command definitions pass every option, some with empty values: not given.
serve 12 64
expect "empty thresholds" 0 "OK - 12 users of 64 | users=12;;;0;64 maxusers=64 time=Ts;;;0" -- -H 127.0.0.1 -p PORT -w "" -c "" -t ""
stop_stand_in
serve 31 64
expect "empty warning, critical given" 2 "CRITICAL - 31 users of 64 | users=31;;30;0;64 maxusers=64 time=Ts;;;0" -- -H 127.0.0.1 -p PORT -w "" -c 30
stop_stand_in
# echo in place of the tool shows the arguments the plugin gives it.
STATUS_QUERY=echo expect "empty port is the default" 3 "UNKNOWN - unexpected output from echo: 127.0.0.1 5121" -- -H 127.0.0.1 -p ""
expect "empty address" 3 "UNKNOWN - no server address given (-H)" -- -H "" -p 5121
expect "version" 3 "check_status_query ($("$tool" --version))" -- -V
expect "version, long" 3 "check_status_query ($("$tool" --version))" -- --version

# -v, given once or more, adds what status-query gave after the first line.
start_stand_in "$responder" 12 64 0 || exit 1
port=$stand_in_port
for verbose in -v -vvv "--verbose -v"; do
    # shellcheck disable=SC2086 # the -v options
    expect "verbose $verbose" 0 "OK - 12 users of 64 | users=12;;;0;64 maxusers=64 time=Ts;;;0
status-query 127.0.0.1 $port printed: users:12 maxusers:64
its message: none
its exit status: 0" -- -H 127.0.0.1 -p PORT $verbose
done
stop_stand_in
expect "verbose, closed port" 2 "CRITICAL - 127.0.0.1:$port: recvfrom failed.
status-query 127.0.0.1 $port printed: users:0 maxusers:0
its message: recvfrom failed.
its exit status: 255" -- -H 127.0.0.1 -p PORT -v

# A wrong command line is UNKNOWN with one line, before any query.
# name | expected output | plugin arguments
bad_lines=(
    "unknown short option|UNKNOWN - unknown option: -x|-H 127.0.0.1 -x"
    "unknown long option|UNKNOWN - unknown option: --verbosity|-H 127.0.0.1 --verbosity"
    "-v with another letter|UNKNOWN - -v takes no value|-H 127.0.0.1 -vx"
    "--verbose with a value|UNKNOWN - --verbose takes no value|-H 127.0.0.1 --verbose=2"
    "option without its value|UNKNOWN - -w needs a value|-H 127.0.0.1 -w"
    "flag with a value|UNKNOWN - --help takes no value|--help=all"
    "range out of order|UNKNOWN - not a threshold: 20:10|-H 127.0.0.1 -w 20:10"
    "shares out of order|UNKNOWN - not a threshold: 90%:10%|-H 127.0.0.1 -w 90%:10%"
    "three ends|UNKNOWN - not a threshold: 1:2:3|-H 127.0.0.1 -w 1:2:3"
    "@ alone|UNKNOWN - not a threshold: @|-H 127.0.0.1 -w @"
    "no start before the colon|UNKNOWN - not a threshold: :5|-H 127.0.0.1 -c :5"
    "a share over 100 at a start|UNKNOWN - not a threshold: 101%:|-H 127.0.0.1 -c 101%:"
    "a negative count|UNKNOWN - not a threshold: -1:5|-H 127.0.0.1 -c -1:5"
    "timeout 0|UNKNOWN - not a timeout: 0|-H 127.0.0.1 -t 0"
    "timeout text|UNKNOWN - not a timeout: soon|-H 127.0.0.1 -t soon"
    "timeout with an unknown state|UNKNOWN - not a timeout: 5:DOWN|-H 127.0.0.1 -t 5:DOWN"
    "timeout with no state|UNKNOWN - not a timeout: 5:|-H 127.0.0.1 -t 5:"
)
for row in "${bad_lines[@]}"; do
    IFS='|' read -r name output arguments <<<"$row"
    # echo in place of the tool: a query would show as "unexpected output".
    # shellcheck disable=SC2086
    STATUS_QUERY=echo expect "$name" 3 "$output" -- $arguments
done

# The full help, as the Monitoring Plugins give it: the version, the usage,
# every option and the range syntax; -h and --help alike, exit 3.
help=$(STATUS_QUERY=$tool "$plugin" --help)
status=$?
if [ "$status" = 3 ] && [ "$(head -n 1 <<<"$help")" = "check_status_query ($("$tool" --version))" ] &&
    [ "$help" = "$(STATUS_QUERY=$tool "$plugin" -h)" ] && [ "$(wc -l <<<"$help")" -ge 40 ] &&
    grep -q '^Usage:' <<<"$help" && grep -q '@N:M' <<<"$help" &&
    for option in -H -p -w -c -t -h -V -v --hostname --port --warning --critical --timeout --help --version --verbose; do
        grep -qE -- "(^| )$option([,= ]|\$)" <<<"$help" || { echo "     --help does not name $option"; false; }
    done; then
    passes=$((passes + 1))
else
    failures=$((failures + 1))
    echo "FAIL help: exit $status, $(wc -l <<<"$help") lines: $(head -n 3 <<<"$help")"
fi

# A server that takes the query and never answers: -t ends the query then,
# with its state, and leaves no status-query behind.
serve 12 64
kill -STOP "$stand_in_pid"
# name | seconds of -t | expected exit | state word
timeouts=(
    "timeout, CRITICAL by default|1|2|CRITICAL"
    "timeout with its state|1:warning|1|WARNING"
    "timeout as OK|1:OK|0|OK"
    "timeout as UNKNOWN|1:Unknown|3|UNKNOWN"
)
for row in "${timeouts[@]}"; do
    IFS='|' read -r name seconds code state <<<"$row"
    started=$SECONDS
    expect "$name" "$code" "$state - no reply from 127.0.0.1:$port within 1 s" -- -H 127.0.0.1 -p PORT -t "$seconds"
    # The tool alone would wait 10 s.
    if [ $((SECONDS - started)) -gt 4 ]; then
        failures=$((failures + 1))
        echo "FAIL $name: took $((SECONDS - started)) s"
    fi
done
if pgrep -f "status-query 127.0.0.1 $port\$" >/dev/null; then
    failures=$((failures + 1))
    echo "FAIL timeout: a status-query process outlived its plugin"
fi
stop_stand_in

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
