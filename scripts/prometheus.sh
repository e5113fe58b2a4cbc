# Sourced by the checks that run a real Prometheus against the exporter:
# start one and wait until it is ready, and read a configuration out of the
# guide. The caller sets scratch to a folder of its own first.
#
#   start_prometheus NAME [FLAG...]
#       checks $scratch/prometheus-NAME.yml with promtool, runs Prometheus on
#       it (data in $scratch/data-NAME, log in $scratch/prometheus-NAME.log,
#       the FLAGs added) on a free loopback port off its own 9090 (which a
#       real Prometheus here may hold), stops it at exit, and waits until it
#       is ready; sets api to its HTTP API, prometheus_pid and prometheus_url.
#       Given the same NAME again, it starts on the same data, as a restart.
#       With --enable-feature=agent the data is the agent's.
#   fenced_after HEADING MARK [LANGUAGE]
#       prints the first block of LANGUAGE (yaml when not given) of
#       docs/prometheus.md after the line HEADING that holds MARK; nothing
#       when there is none.
# shellcheck shell=bash
# shellcheck source=scripts/processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

# The caller's folder, and what it reads back.
# shellcheck disable=SC2154,SC2034
start_prometheus() {
    local name=$1 port lint
    shift
    lint=$(promtool check config "$scratch/prometheus-$name.yml" 2>&1) ||
        fail "promtool check config on prometheus-$name.yml: $lint"
    port=$(free_tcp_port 19090) || fail "no free loopback port for Prometheus"
    # An agent keeps its samples elsewhere, and refuses the server's flag.
    local storage=--storage.tsdb.path
    [[ " $* " != *" --enable-feature=agent "* ]] || storage=--storage.agent.path
    prometheus --config.file="$scratch/prometheus-$name.yml" "$storage=$scratch/data-$name" \
        --web.listen-address="127.0.0.1:$port" "$@" >>"$scratch/prometheus-$name.log" 2>&1 &
    prometheus_pid=$!
    stop_at_exit "$prometheus_pid" "Prometheus $name"
    prometheus_url="http://127.0.0.1:$port"
    wait_for 60 "Prometheus $name" curl -sf -o /dev/null "$prometheus_url/-/ready" ||
        fail "Prometheus $name did not start: $(tail -n 5 "$scratch/prometheus-$name.log")"
    api="$prometheus_url/api/v1"
}

fenced_after() {
    # A block in a list item is indented as its fence is; that indent goes.
    awk -v heading="$1" -v mark="$2" -v fence="\`\`\`${3:-yaml}" '
        $0 == heading { after = 1; next }
        after && !inside && substr($0, match($0, /[^ ]/)) == fence {
            inside = 1; block = ""; indent = index($0, "`") - 1; next
        }
        inside && /^ *```$/ { inside = 0; if (index(block, mark)) { printf "%s", block; exit } next }
        inside { block = block substr($0, indent + 1) "\n" }' "$(dirname "${BASH_SOURCE[0]}")/../docs/prometheus.md"
}
