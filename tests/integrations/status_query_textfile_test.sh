#!/usr/bin/env bash
# The Prometheus textfile script against status-responder on loopback.
#   status_query_textfile_test.sh <status-query> <status-responder> <script>
set -u
export STATUS_QUERY=$1
responder=$2
script=$3
failures=0
passes=0

# shellcheck source=../../scripts/stand-in-server.sh
. "$(dirname "$0")/../../scripts/stand-in-server.sh"
folder=$(mktemp -d)
at_exit rm -rf "$folder"

# serve USERS MAX: a stand-in server answering one query, on $port.
serve() {
    start_stand_in "$responder" "$1" "$2" || exit 1
    port=$stand_in_port
}

# run ARG...: the script, its standard error kept in $errors.
run() {
    errors=$("$script" "$@" 2>&1 >/dev/null)
}

# check NAME FILE [ERRORS]: the file the last run wrote, and what it said.
check() {
    local name=$1 wanted=$2 wanted_errors=${3:-} got
    got=$(cat "$folder/server.prom" 2>&1)
    if [ "$got" = "$wanted" ] && [ "$errors" = "$wanted_errors" ] &&
        [ -z "$(find "$folder" -name '.status_query.*')" ]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        echo "FAIL $name; the folder holds: $(ls -A "$folder"); standard error: $errors"
        diff <(echo "$wanted") <(echo "$got")
    fi
}

gauges() {  # gauges LABEL UP [USERS MAX]
    echo "# HELP status_query_up Whether the last query read both counts (1) or not (0)."
    echo "# TYPE status_query_up gauge"
    echo "status_query_up{server=\"$1\"} $2"
    if [ "$2" = 1 ]; then
        echo "# HELP status_query_users The server's user count."
        echo "# TYPE status_query_users gauge"
        echo "status_query_users{server=\"$1\"} $3"
        echo "# HELP status_query_max_users The server's max user count."
        echo "# TYPE status_query_max_users gauge"
        echo "status_query_max_users{server=\"$1\"} $4"
    fi
}

serve 12 64
run "$folder/server.prom" 127.0.0.1 "$port"
stop_stand_in
check "both counts" "$(gauges "127.0.0.1:$port" 1 12 64)"

# A port nobody listens on now: the one just used. The tool's message goes
# on, after the server's name, for the unit's journal.
run "$folder/server.prom" 127.0.0.1 "$port"
check "failed query replaces the file" "$(gauges "127.0.0.1:$port" 0)" \
    "status_query_textfile: 127.0.0.1:$port: recvfrom failed."

# A tool that fails without a word is still reported.
STATUS_QUERY=false run "$folder/server.prom" 127.0.0.1 "$port"
check "silent failure" "$(gauges "127.0.0.1:$port" 0)" \
    "status_query_textfile: 127.0.0.1:$port: false exited with status 1"

serve 0 255
# The port text is the user's; the tool reads its digits, the label keeps it all.
run "$folder/server.prom" 127.0.0.1 "$port\"x\\y"
stop_stand_in
check "label escaping" "$(gauges "127.0.0.1:$port\\\"x\\\\y" 1 0 255)"

# host:port in one argument, as a systemd instance name gives it.
serve 3 8
run "$folder/server.prom" "127.0.0.1:$port"
stop_stand_in
check "port after a colon" "$(gauges "127.0.0.1:$port" 1 3 8)"

if "$script" "$folder/server.prom" 2>/dev/null; then
    failures=$((failures + 1))
    echo "FAIL usage: a call without an address succeeded"
else
    passes=$((passes + 1))
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
