#!/usr/bin/env bash
# The Nagios plugin against status-responder on loopback, one row a case.
#   check_status_query_test.sh <status-query> <status-responder> <plugin>
set -u
tool=$1
responder=$2
plugin=$3
failures=0
passes=0

# shellcheck source=serve.sh
. "$(dirname "$0")/serve.sh"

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
    stop_serving
done

serve 12 64 11
expect "reply without max user count" 2 "CRITICAL - Malformed packet (no max user count)" -- -H 127.0.0.1 -p PORT
stop_serving

# A port nobody listens on: bind one, then let it go.
serve 1 1
stop_serving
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
expect "version" 3 "check_status_query ($("$tool" --version))" -- -V

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
