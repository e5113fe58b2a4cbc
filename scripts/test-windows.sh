#!/usr/bin/env bash
# Cross-builds the Windows program and its unit tests with mingw-w64, runs the
# unit tests under Wine, then drives the .exe with the end-to-end suite built
# for this machine. Needs Debian's g++-mingw-w64-x86-64-posix and wine64.
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
wine_dir=/usr/lib/wine
mkdir -p "$WINEPREFIX"

# One server for every run of this script: each program then starts in a
# fraction of a second instead of seconds.
"$wine_dir/wineserver" --foreground --persistent &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT

# A new prefix prints its set-up on first use; make it before any test lists
# or reads a program's output.
"$wine_dir/wine64" wineboot --init >/dev/null 2>&1

cmake --workflow --preset windows

# The .exe must run on a bare Windows: system DLLs only, no compiler runtime.
imports=$(x86_64-w64-mingw32-objdump -p build/windows/status-query.exe | sed -n 's/^\s*DLL Name: //p')
echo "status-query.exe imports:" $imports
for dll in $imports; do
    case "${dll,,}" in
        kernel32.dll | ws2_32.dll | msvcrt.dll) ;;
        *) echo "status-query.exe imports $dll, which a bare Windows lacks" >&2; exit 1 ;;
    esac
done
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset windows-end-to-end
