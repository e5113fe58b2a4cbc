#!/usr/bin/env bash
# Installs what building the tool needs when it is missing (Debian's cmake,
# ninja-build and g++), builds the tool and asks a stand-in server on
# 127.0.0.1, which reports 12 users of 64, for its counts: the tool prints
# "users:12 maxusers:64".
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/stand-in-server.sh

need_packages cmake ninja-build g++
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

start_stand_in build/release/tests/status-responder 12 64
build/release/status-query 127.0.0.1 "$stand_in_port"
