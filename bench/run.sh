#!/usr/bin/env bash
# One query's whole-process cost, side by side against one loopback responder:
# the tool, a bare client that does only the successful exchange, and what a
# user might script instead. Then the reply reader and the cursor in ns per
# call beside hand-written reads. Prints Markdown tables.
#
# Needs Debian's hyperfine, time, netcat-openbsd and python3. RUNS sets the
# runs per command (default 2000).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-2000}
scratch=$(mktemp -d)

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

. scripts/stand-in-server.sh
at_exit rm -rf "$scratch"
start_stand_in build/bench/tests/status-responder 12 64 0
port=$stand_in_port

names=(
    "status-query"
    "bare client (C)"
    "python3 socket"
    "nc -u and od"
    "bash /dev/udp and od"
)
commands=(
    "build/bench/status-query 127.0.0.1 $port"
    "build/bench/bench/bare-client 127.0.0.1 $port"
    "/usr/bin/python3 -S -c \"import socket;s=socket.socket(2,2);s.connect(('127.0.0.1',$port));s.send(b'BNXI');d=s.recv(1500);print('users:%d maxusers:%d'%(d[10],d[11]))\""
    "sh -c \"printf BNXI | nc -u -W 1 127.0.0.1 $port | od -An -tu1 -j10 -N2\""
    "bash -c \"exec 3<>/dev/udp/127.0.0.1/$port; printf BNXI >&3; head -c 12 <&3 | od -An -tu1 -j10 -N2\""
)

for i in "${!commands[@]}"; do
    # Every command must really do the exchange before it is timed.
    output=$(eval "${commands[$i]}")
    case "$output" in
        *12*64*) ;;
        *) echo "${names[$i]} did not get the counts: $output" >&2; exit 1 ;;
    esac
done

# hyperfine times one command after another; five rounds, each in a new
# order, keep a drift of the machine's speed from favouring one of them.
rounds=5
for round in $(seq "$rounds"); do
    order=()
    for i in "${!commands[@]}"; do
        order+=("${commands[$(((i + round) % ${#commands[@]}))]}")
    done
    hyperfine --shell=none --warmup 50 --runs $((runs / rounds)) --style none \
        --export-json "$scratch/times.$round.json" "${order[@]}" >/dev/null 2>>"$scratch/hyperfine.log"
done

# Peak resident memory: the median over 21 runs of the largest process.
for i in "${!commands[@]}"; do
    for _ in $(seq 21); do
        eval "/usr/bin/time -f %M -a -o $scratch/memory.$i ${commands[$i]}" >/dev/null
    done
done

strip -o "$scratch/status-query" build/bench/status-query
strip -o "$scratch/bare-client" build/bench/bench/bare-client

/usr/bin/python3 - "$scratch" "$rounds" "${commands[@]}" -- "${names[@]}" <<'PY'
import json, statistics, sys, os
scratch, rounds = sys.argv[1], int(sys.argv[2])
split = sys.argv.index("--")
commands, names = sys.argv[3:split], sys.argv[split + 1:]
times = {command: [] for command in commands}
for round in range(1, rounds + 1):
    for result in json.load(open(os.path.join(scratch, f"times.{round}.json")))["results"]:
        times[result["command"]] += result["times"]
memory = [statistics.median(int(line) for line in open(os.path.join(scratch, f"memory.{i}")))
          for i in range(len(names))]
medians = [statistics.median(times[command]) * 1e3 for command in commands]
print("| command | median wall time | ratio to bare client | peak RSS | ratio to bare client |")
print("|---|---:|---:|---:|---:|")
for name, median, rss in zip(names, medians, memory):
    print(f"| {name} | {median:.3f} ms | {median / medians[1]:.2f} | {rss:.0f} KiB | {rss / memory[1]:.2f} |")
sizes = {n: os.path.getsize(os.path.join(scratch, n)) for n in ("status-query", "bare-client")}
print()
print(f"Stripped binary: status-query {sizes['status-query']} bytes, bare client {sizes['bare-client']} bytes.")
PY

build/bench/bench/cursor_benchmark --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$scratch/cursor.json" 2>/dev/null
/usr/bin/python3 - "$scratch/cursor.json" <<'PY'
import json, sys
rows = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
print()
print("| benchmark | median ns per call | ratio |")
print("|---|---:|---:|")
for name, ns in rows.items():
    ratio = ""
    if name == "reply_reader":
        ratio = f"{ns / rows['reply_by_hand']:.2f} to by hand, {ns / rows['reply_minimal']:.2f} to minimal"
    print(f"| {name} | {ns:.2f} | {ratio} |")
PY
