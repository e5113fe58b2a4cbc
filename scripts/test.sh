#!/usr/bin/env bash
# Installs what the tests need when it is missing (Debian's cmake, ninja-build,
# g++, libgtest-dev, and the exporter's libraries: libboost-dev,
# libc-ares-dev, libssl-dev, libyaml-cpp-dev, libcrypt-dev), then builds and
# runs the whole native test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

need_packages "${tool_build_packages[@]}" "${exporter_build_packages[@]}" "${test_packages[@]}"
cmake --workflow --preset test
