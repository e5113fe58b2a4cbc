#!/usr/bin/env bash
# Installs what the tests need when it is missing (Debian's cmake, ninja-build,
# g++, libgtest-dev, and libboost-dev for the exporter), then builds and runs
# the whole native test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages cmake ninja-build g++ libgtest-dev libboost-dev
cmake --workflow --preset test
