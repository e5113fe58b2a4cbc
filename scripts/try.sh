#!/usr/bin/env bash
# Builds the tool and asks a stand-in server on 127.0.0.1, which reports
# 12 users of 64, for its counts: the tool prints "users:12 maxusers:64".
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

coproc responder { exec build/release/tests/status-responder 0 12 64; }
responder_pid=$responder_PID
read -r port <&"${responder[0]}"
build/release/status-query 127.0.0.1 "$port"
wait "$responder_pid"
