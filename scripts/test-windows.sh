#!/usr/bin/env bash
# Cross-builds the Windows programs and their unit tests with mingw-w64, runs
# the unit tests under Wine, then drives each .exe with its end-to-end suite
# built for this machine. Needs Debian's g++-mingw-w64-x86-64-posix and wine64
# (installed when missing), and GoogleTest's sources (googletest).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/wine.sh

need_packages cmake ninja-build g++ libgtest-dev googletest libboost-dev g++-mingw-w64-x86-64-posix wine64

start_wine "$PWD/build/wine-prefix"

cmake --workflow --preset windows

# The programs must run on a bare Windows: system DLLs only, no compiler runtime.
for program in build/windows/status-query.exe build/windows/exporter/status-query-exporter.exe; do
    imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
    echo "$program imports:" $imports
    for dll in $imports; do
        case "${dll,,}" in
            kernel32.dll | ws2_32.dll | msvcrt.dll | mswsock.dll) ;;
            *) echo "$program imports $dll, which a bare Windows lacks" >&2; exit 1 ;;
        esac
    done
done
cmake --preset dev >/dev/null
cmake --build --preset dev
STATUS_QUERY_COMMAND="$WINE $PWD/build/windows/status-query.exe" \
    STATUS_QUERY_EXPORTER_COMMAND="$WINE $PWD/build/windows/exporter/status-query-exporter.exe" \
    ctest --preset windows-end-to-end
