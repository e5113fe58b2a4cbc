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
    if [ "$status" = "$code" ] && [ "$got" = "$output" ]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        echo "FAIL $name: exit $status (wanted $code), output: $got"
        echo "     wanted output: $output"
    fi
}

# name | users max | expected exit | expected output | plugin arguments
rows=(
    "no thresholds|12 64|0|OK - 12 users of 64 \| users=12;;;0;64 maxusers=64|-H 127.0.0.1 -p PORT"
    "under both|12 64|0|OK - 12 users of 64 \| users=12;20;30;0;64 maxusers=64|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "at the warning threshold|20 64|0|OK - 20 users of 64 \| users=20;20;30;0;64 maxusers=64|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "above warning|21 64|1|WARNING - 21 users of 64 \| users=21;20;30;0;64 maxusers=64|-H 127.0.0.1 -p PORT -w 20 -c 30"
    "above critical|31 64|2|CRITICAL - 31 users of 64 \| users=31;20;30;0;64 maxusers=64|-H localhost -p PORT -w 20 -c 30"
    "share of max, warning|40 64|1|WARNING - 40 users of 64 \| users=40;32;57;0;64 maxusers=64|-H 127.0.0.1 -p PORT -w 50% -c 90%"
    "share of max, critical|60 64|2|CRITICAL - 60 users of 64 \| users=60;32;57;0;64 maxusers=64|-H 127.0.0.1 -p PORT -w 50% -c 90%"
    "full server, critical only|255 255|2|CRITICAL - 255 users of 255 \| users=255;;254;0;255 maxusers=255|-H 127.0.0.1 -p PORT -c 254"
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
expect "reply without max user count" 2 "CRITICAL - Malformed packet (no max user count)" -- -H 127.0.0.1 -p PORT
stop_stand_in

# A port nobody listens on: bind one, then let it go.
serve 1 1
stop_stand_in
expect "closed port" 2 "CRITICAL - recvfrom failed." -- -H 127.0.0.1 -p PORT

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
expect "empty thresholds" 0 "OK - 12 users of 64 | users=12;;;0;64 maxusers=64" -- -H 127.0.0.1 -p PORT -w "" -c ""
stop_stand_in
serve 31 64
expect "empty warning, critical given" 2 "CRITICAL - 31 users of 64 | users=31;;30;0;64 maxusers=64" -- -H 127.0.0.1 -p PORT -w "" -c 30
stop_stand_in
# echo in place of the tool shows the arguments the plugin gives it.
STATUS_QUERY=echo expect "empty port is the default" 3 "UNKNOWN - unexpected output from echo: 127.0.0.1 5121" -- -H 127.0.0.1 -p ""
expect "empty address" 3 "UNKNOWN - no server address given (-H)" -- -H "" -p 5121
expect "version" 3 "check_status_query ($("$tool" --version))" -- -V

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
