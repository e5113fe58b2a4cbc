# Sourced by the scripts that run Windows programs under Wine, with a prefix of
# the project's own.
#
#   start_wine PREFIX   sets WINEPREFIX, starts one persistent wineserver for
#                       it (each program then starts in a fraction of a second
#                       instead of seconds) and sets the prefix up; stop_wine
#                       then runs at exit
#   stop_wine           ends every Wine process of that prefix, the services
#                       Wine started on its own included, and the server
# Wine's loader is $WINE when set, else wine64 or wine on PATH, else Debian's
# /usr/lib/wine/wine64 (the wine64 package keeps it off PATH).
# shellcheck shell=bash
# shellcheck source=scripts/processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

find_wine() {
    WINE=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
    [ -x "$WINE" ] || { echo "Wine not found (apt-get install wine64, or set WINE)" >&2; return 1; }
    WINESERVER=$(dirname "$WINE")/wineserver
    [ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
    export WINE WINESERVER
}

start_wine() {
    find_wine || return 1
    export WINEPREFIX=$1 WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" --foreground --persistent &
    wine_server_pid=$!
    at_exit stop_wine
    # A new prefix prints its set-up on first use; make it before any test
    # lists or reads a program's output. The first program of a session boots
    # the prefix (Wine runs wineboot --init for it); a wineboot --init of our
    # own would boot it a second time, and the service manager would then
    # spend 20 s on two services that time out, refusing every start meanwhile.
    "$WINE" cmd /c exit >/dev/null 2>&1
}

stop_wine() {
    [ -n "${wine_server_pid:-}" ] || return 0
    # -k ends the services wineboot started (services.exe, winedevice.exe,
    # plugplay.exe, ...) as well as the server.
    "$WINESERVER" -k 2>/dev/null || true
    stop_pid "$wine_server_pid" wineserver
    wine_server_pid=
}
