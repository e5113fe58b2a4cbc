#!/usr/bin/env bash
# Builds the .deb, the .tar.gz and the Windows .zip, checks what each holds,
# checks the man page, and, under CI (or with --install), installs the .deb
# and runs the installed tool against status-responder. Needs Debian's
# dpkg-dev, unzip, groff-base and the Windows toolchain of test-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "$1" >&2
    exit 1
}

# expect_entries LISTING ENTRY...: every ENTRY is a line's ending in LISTING.
expect_entries() {
    local listing=$1
    shift
    for entry in "$@"; do
        grep -q -- "$entry\$" <<<"$listing" || fail "missing from the package: $entry"
    done
}

echo "== man page"
warnings=$(groff -ww -man -z docs/status-query.1 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"

echo "== Linux packages"
cmake --workflow --preset package-linux >/dev/null
deb=$(ls build/package-linux/status-query_*.deb)
tgz=$(ls build/package-linux/status-query-*-Linux.tar.gz)
expect_entries "$(dpkg-deb -c "$deb")" ./usr/bin/status-query ./usr/share/man/man1/status-query.1 \
    ./usr/share/doc/status-query/README.md ./usr/share/doc/status-query/LICENSE \
    ./usr/share/doc/status-query/nagios.md ./usr/share/doc/status-query/contrib/check_status_query \
    ./usr/share/doc/status-query/contrib/status_query_textfile
for field in Package Version Maintainer Description Architecture Depends; do
    dpkg-deb -f "$deb" "$field" | grep -q . || fail "the .deb has no $field"
done
expect_entries "$(tar tzf "$tgz")" /bin/status-query /share/man/man1/status-query.1 \
    /share/doc/status-query/README.md /share/doc/status-query/LICENSE
echo "$deb and $tgz hold what they should"

echo "== Windows package"
cmake --workflow --preset package-windows >/dev/null
zip=$(ls build/package-windows/status-query-*-windows-x86_64.zip)
expect_entries "$(unzip -l "$zip")" /status-query.exe /doc/README.md /doc/LICENSE \
    /doc/man1/status-query.1 /doc/cacti.md
echo "$zip holds what it should"

if [ -n "${CI:-}" ] || [ "${1:-}" = --install ]; then
    echo "== the installed .deb"
    dpkg -i "$deb" >/dev/null
    [ "$(/usr/bin/status-query --version)" = "status-query $(dpkg-deb -f "$deb" Version)" ] ||
        fail "the installed tool has another version than its package"
    cmake --preset dev >/dev/null
    cmake --build --preset dev --target status-responder >/dev/null
    coproc responder { exec build/dev/tests/status-responder 0 12 64; }
    responder_pid=$responder_PID
    read -r port <&"${responder[0]}"
    line=$(/usr/bin/status-query 127.0.0.1 "$port")
    wait "$responder_pid"
    [ "$line" = "users:12 maxusers:64" ] || fail "the installed tool printed: $line"
    echo "/usr/bin/status-query: $line"
fi
