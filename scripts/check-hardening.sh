#!/usr/bin/env bash
# The checks beyond the test suite: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzz target for a bounded time, the tool
# under valgrind for a complete and a malformed exchange, clang-tidy and
# cppcheck. Needs Debian's clang, libclang-rt-14-dev, valgrind, clang-tidy
# and cppcheck (installed when missing). FUZZ_SECONDS sets the time a fuzz
# target runs (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/stand-in-server.sh
need_packages "${tool_build_packages[@]}" "${exporter_build_packages[@]}" "${test_packages[@]}" \
    clang libclang-rt-14-dev valgrind clang-tidy cppcheck
fuzz_seconds=${FUZZ_SECONDS:-60}
scratch=$(mktemp -d)
at_exit rm -rf "$scratch"

echo "== every test under the sanitizers"
cmake --workflow --preset sanitize

echo "== fuzzing, ${fuzz_seconds} s a target"
cmake --workflow --preset fuzz >/dev/null
for target in status_reply packet_cursor exporter_target exporter_request exporter_web_config \
    exporter_servers_file; do
    mkdir -p "$scratch/$target"
    log="$scratch/$target.log"
    # New inputs go to the scratch folder; the committed seeds stay as they are.
    if ! "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix="$scratch/" "$scratch/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "${target}_fuzzer failed; the input is in the lines above (Base64)" >&2
        exit 1
    fi
    echo "${target}_fuzzer: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs, no failure"
done

echo "== the tool under valgrind"
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null
# LENGTH 12 is a whole reply (exit 0), 11 lacks the max user count (exit 255).
for length in 12 11; do
    start_stand_in build/dev/tests/status-responder 12 64 1 "$length"
    status=0
    valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
        build/dev/status-query 127.0.0.1 "$stand_in_port" || status=$?
    stop_stand_in
    if [ "$status" = 1 ]; then
        echo "valgrind found errors with a $length-byte reply" >&2
        exit 1
    fi
    echo "a $length-byte reply: exit $status, no valgrind errors"
done

echo "== clang-tidy"
# Findings go to standard output; the counts of system-header warnings it
# passed over go to standard error.
# Every product source but the Windows-only ones (the exchange, the service
# glue, the *_windows.cpp files: they need the mingw headers), a file each at
# once. Boost 1.74 turns its coroutines on for clang only where
# <experimental/coroutine> exists, which Debian's libstdc++ does not ship; the
# standard <coroutine> it has serves clang 14 well enough to check the code.
printf '%s\n' cursor/*.cpp status/*.cpp tool/*.cpp platform/name_lookup.cpp \
    platform/udp_exchange_common.cpp platform/udp_exchange_posix.cpp exporter/*.cpp exporter/*/*.cpp |
    grep -vE '_windows\.cpp$' |
    xargs -P "$(nproc)" -n 1 clang-tidy -p build/dev --quiet --extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 2>/dev/null
printf '%s\n' fuzz/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy -p build/fuzz --quiet 2>/dev/null
echo "no findings"

echo "== cppcheck"
cppcheck --std=c++20 --library=googletest --library=posix \
    --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 --quiet \
    -I . -I tests cursor status tool platform exporter fuzz tests
echo "no findings"
