#!/usr/bin/env bash
# Cross-builds the Windows programs and their unit tests with mingw-w64, runs
# the unit tests under Wine, then drives each .exe with its end-to-end suite
# built for this machine. Needs Debian's g++-mingw-w64-x86-64-posix and wine64
# (installed when missing), and GoogleTest's sources (googletest).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/wine.sh
. scripts/stand-in-server.sh

need_packages cmake ninja-build g++ libgtest-dev googletest libboost-dev g++-mingw-w64-x86-64-posix wine64 curl

start_wine "$PWD/build/wine-prefix"

cmake --workflow --preset windows

# The programs must run on a bare Windows: system DLLs only, no compiler
# runtime; the exporter also talks to the service manager (advapi32).
for program in build/windows/status-query.exe build/windows/exporter/status-query-exporter.exe; do
    imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
    echo "$program imports:" $imports
    for dll in $imports; do
        case "${dll,,}:${program##*/}" in
            kernel32.dll:* | ws2_32.dll:* | msvcrt.dll:* | mswsock.dll:* | advapi32.dll:status-query-exporter.exe) ;;
            *) echo "$program imports $dll, which it must not" >&2; exit 1 ;;
        esac
    done
done
cmake --preset dev >/dev/null
cmake --build --preset dev
STATUS_QUERY_COMMAND="$WINE $PWD/build/windows/status-query.exe" \
    STATUS_QUERY_EXPORTER_COMMAND="$WINE $PWD/build/windows/exporter/status-query-exporter.exe" \
    ctest --preset windows-end-to-end

# The state word of a Windows service (RUNNING, STOPPED, ...) and the line
# of `sc query` that names FIELD; a service that does not exist has none.
service_state() {
    "$WINE" sc query "$1" | tr -d '\r' | awk '$1 == "STATE" { print $4 }'
}
service_field() {
    "$WINE" sc query "$1" | tr -d '\r' | awk -v field="$2" '$1 == field { print $3 }'
}
service_is() {
    [ "$(service_state "$1")" = "$2" ]
}
delete_service() {
    "$WINE" sc delete "$1" >/dev/null 2>&1 || true
}
# The Windows path of a file here (Wine's drive Z).
windows_path() {
    "$WINE" winepath -w "$1" | tr -d '\r'
}

echo "== the exporter as a Windows service, under Wine's service manager"
responder=build/dev/tests/status-responder
exporter_exe=$(windows_path "$PWD/build/windows/exporter/status-query-exporter.exe")
log=$WINEPREFIX/drive_c/ProgramData/status-query/status-query-exporter.log
rm -f "$log"
service_port=$(free_tcp_port 20121)
for name in status-query-exporter status-query-exporter-second; do
    delete_service "$name"
    at_exit delete_service "$name"
done
"$WINE" sc create status-query-exporter start= auto \
    binPath= "\"$exporter_exe\" --web.listen-address=127.0.0.1:$service_port" >/dev/null ||
    fail "sc create failed"
"$WINE" sc start status-query-exporter >/dev/null || fail "sc start failed"
wait_for 30 "the service to answer" curl -sf "http://127.0.0.1:$service_port/metrics"
start_stand_in "$responder" 12 64
page=$(curl -sf "http://127.0.0.1:$service_port/probe?target=127.0.0.1:$stand_in_port")
grep -qx "status_query_users 12" <<<"$page" || fail "the service's probe gave: $page"
service_is status-query-exporter RUNNING || fail "the service is $(service_state status-query-exporter)"

# A second service on the same port stops at once, says why in the log, and
# reports the exporter's exit status as its service-specific exit code.
"$WINE" sc create status-query-exporter-second \
    binPath= "\"$exporter_exe\" --web.listen-address=127.0.0.1:$service_port" >/dev/null
"$WINE" sc start status-query-exporter-second >/dev/null 2>&1 || true
wait_for 30 "the second service to stop" service_is status-query-exporter-second STOPPED
[ "$(service_field status-query-exporter-second SERVICE_EXIT_CODE)" = 1 ] ||
    fail "the second service's exit code: $("$WINE" sc query status-query-exporter-second)"
grep -q "cannot listen on 127.0.0.1:$service_port: WSAEADDRINUSE: address already in use" "$log" ||
    fail "the log does not say why the second service stopped: $(cat "$log")"

"$WINE" sc stop status-query-exporter >/dev/null || fail "sc stop failed"
wait_for 30 "the service to stop" service_is status-query-exporter STOPPED
[ "$(service_field status-query-exporter WIN32_EXIT_CODE)" = 0 ] ||
    fail "the service stopped with: $("$WINE" sc query status-query-exporter)"
grep -q "listening on 127.0.0.1:$service_port" "$log" || fail "the log lacks the listening line: $(cat "$log")"
grep -q "status-query-exporter: stopped," "$log" || fail "the log lacks the stop: $(cat "$log")"
for name in status-query-exporter status-query-exporter-second; do
    "$WINE" sc delete "$name" >/dev/null || fail "sc delete $name failed"
    [ -z "$(service_state "$name")" ] || fail "$name is still there after sc delete"
done
echo "the service started, answered a probe, logged, stopped with exit code 0 and was deleted"
