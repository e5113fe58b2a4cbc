#!/usr/bin/env bash
# Builds the .deb, the .tar.gz, the Windows .zip and the MSI, checks what each
# holds (in the zip also its text in CR LF lines, the third-party notices and
# each program's version resource), runs lintian on the .deb, checks the man
# page and that the .deb is never built without its Depends, and, under CI (or
# with --install), installs the .deb and runs the installed tool against the
# stand-in server. As root it first installs what it needs from Debian's
# packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# expect_entries LISTING ENTRY...: every ENTRY is a line's ending in LISTING.
expect_entries() {
    local listing=$1
    shift
    for entry in "$@"; do
        grep -q -- "$entry\$" <<<"$listing" || fail "missing from the package: $entry"
    done
}

# shellcheck source=scripts/packages.sh
. scripts/packages.sh
# shellcheck source=scripts/stand-in-server.sh
. scripts/stand-in-server.sh
need_packages "${tool_build_packages[@]}" "${exporter_build_packages[@]}" "${deb_build_packages[@]}" \
    g++-mingw-w64-x86-64-posix wixl msitools unzip groff-base lintian || fail "apt-get install failed"

echo "== man pages"
for page in docs/status-query.1 docs/status-query-exporter.1; do
    warnings=$(groff -ww -man -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff, $page: $warnings"
done

echo "== Linux packages"
cmake --workflow --preset package-linux >/dev/null
deb=$(ls build/package-linux/status-query_*.deb)
tgz=$(ls build/package-linux/status-query-*-Linux.tar.gz)
doc=./usr/share/doc/status-query
expect_entries "$(dpkg-deb -c "$deb")" ./usr/bin/status-query ./usr/share/man/man1/status-query.1.gz \
    $doc/README.md $doc/copyright $doc/changelog.gz $doc/nagios.md $doc/prometheus.md \
    $doc/exporter-servers-page.png \
    ./usr/lib/nagios/plugins/check_status_query ./etc/nagios-plugins/config/status-query.cfg \
    ./usr/share/icinga2/include/plugins-contrib.d/status-query.conf \
    ./usr/lib/status-query/status_query_textfile ./usr/share/status-query/prometheus/status-query.rules.yml \
    ./usr/lib/systemd/system/status-query-textfile@.service ./usr/lib/systemd/system/status-query-textfile@.timer \
    ./etc/zabbix/zabbix_agentd.conf.d/status-query.conf ./usr/lib/status-query/zabbix-item \
    ./usr/share/status-query/zabbix/template_app_status_query.yaml \
    ./usr/share/status-query/zabbix/template_app_status_query_http.yaml \
    ./usr/bin/status-query-exporter ./usr/share/man/man1/status-query-exporter.1.gz \
    ./usr/lib/systemd/system/status-query-exporter.service ./etc/default/status-query-exporter \
    ./usr/share/status-query/prometheus/status-query-exporter.rules.yml \
    ./usr/share/status-query/grafana/status-query-dashboard.json \
    ./usr/lib/status-query/cacti-status-query.php ./usr/share/status-query/cacti/status_query_template.xml \
    ./usr/share/munin/plugins/status_query_ ./etc/munin/plugin-conf.d/status-query $doc/munin.md $doc/munin-users.png
if dpkg-deb -c "$deb" | grep -e /contrib -e "$doc/LICENSE"; then
    fail "the .deb still holds the files above"
fi
for field in Package Version Maintainer Description Architecture Depends; do
    dpkg-deb -f "$deb" "$field" | grep -q . || fail "the .deb has no $field"
done
# Every file the .deb puts in /etc is one of its configuration files.
in_etc=$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/etc\/.*[^/]$/ { print substr($6, 2) }' | sort)
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar xO ./conffiles | sort)" = "$in_etc" ] ||
    fail "the .deb does not mark each of its /etc files as a configuration file: $in_etc"
tags=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) ||
    fail "lintian finds errors or warnings in $deb: $tags"
# Its notes too, but one: the exporter's systemd unit runs it as a dynamic
# user in a sandbox, which a System V init script could not give it.
notes=$(grep -E '^[A-Z]: ' <<<"$tags" | grep -v 'package-supports-alternative-init-but-no-init.d-script' || true)
[ -z "$notes" ] || fail "lintian notes on $deb: $notes"
expect_entries "$(tar tzf "$tgz")" /bin/status-query /share/man/man1/status-query.1.gz \
    /share/doc/status-query/README.md /share/doc/status-query/copyright \
    /lib/nagios/plugins/check_status_query /lib/status-query/status_query_textfile
echo "$deb and $tgz hold what they should; lintian passes, notes included"

if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    echo "== the .deb without dpkg-shlibdeps or file"
    # Each tool hidden, in a mount namespace of this command alone, by a file that cannot run.
    blank=$(mktemp)
    at_exit rm -f "$blank"
    for tool_and_package in dpkg-shlibdeps:dpkg-dev file:file; do
        tool=${tool_and_package%:*}
        package=${tool_and_package#*:}
        # shellcheck disable=SC2016 # the inner sh expands them
        if output=$(unshare -m sh -c 'mount --bind "$1" "$(command -v "$2")" && cd build/package-linux && cpack -G DEB' \
            - "$blank" "$tool" 2>&1); then
            fail "the .deb was built without $tool"
        fi
        grep -q "apt-get install $package\$" <<<"$output" || fail "without $tool, cpack said: $output"
    done
    echo "cpack stops and names dpkg-dev or file"
    cmake --workflow --preset package-linux >/dev/null
else
    echo "== (no mount namespace here to hide dpkg-shlibdeps and file from cpack: not checked)"
fi

echo "== Windows packages"
cmake --workflow --preset package-windows >/dev/null
zip=$(ls build/package-windows/status-query-*-windows-x86_64.zip)
ls build/package-windows/status-query-*-x64.msi >/dev/null || fail "no MSI beside $zip"
listing=$(unzip -Z1 "$zip")
for entry in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt status-query.exe status-query-exporter.exe \
    libcrypt-2.dll zabbix-item.cmd doc/status-query.txt doc/status-query-exporter.txt doc/cacti.md \
    doc/prometheus.md doc/zabbix.md prometheus/status-query-exporter.rules.yml \
    grafana/status-query-dashboard.json zabbix/template_app_status_query.yaml \
    zabbix/template_app_status_query_http.yaml \
    zabbix/status-query.conf cacti/status_query_template.xml cacti/cacti-status-query.php \
    cacti/plugins/statusquery/setup.php cacti/plugins/statusquery/INFO; do
    grep -qxF "$entry" <<<"$listing" || fail "missing from $zip: $entry"
done
unpacked=$(mktemp -d)
at_exit rm -rf "$unpacked"
unzip -q "$zip" -d "$unpacked"
for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt zabbix-item.cmd zabbix/status-query.conf; do
    if grep -qv $'\r$' "$unpacked/$text"; then
        fail "$text in $zip has lines that do not end in CR LF"
    fi
done
# The libraries linked into the .exe files and the DLL, each with its
# licence; those built from Debian's sources with the version built, and the
# LGPL's with its source package beside it.
notices=$unpacked/THIRD-PARTY-NOTICES.txt
for notice in "mingw-w64 runtime" "Zope Public License (ZPL) Version 2.1" winpthreads \
    "GCC RUNTIME LIBRARY EXCEPTION" "Boost Software License - Version 1.0"; do
    grep -qF "$notice" "$notices" || fail "THIRD-PARTY-NOTICES.txt does not name: $notice"
done
checked=()
while read -r folder; do
    library=${folder##*/}
    library=${library%%-[0-9]*}
    version=$(cat "$folder/version")
    case $library in
        openssl) expected=("OpenSSL ${version%%-*}, under the Apache License 2.0" "Apache License" "Version 2.0, January 2004") ;;
        yaml-cpp) expected=("yaml-cpp ${version%%+*}, under the MIT licence" "Permission is hereby granted, free of charge") ;;
        libxcrypt) expected=("libxcrypt ${version%%-*}, under the GNU Lesser General Public License" "GNU LESSER GENERAL PUBLIC LICENSE")
            for file in "$folder"/source/*; do
                cmp -s "$file" "$unpacked/source/libxcrypt/${file##*/}" || fail "$zip lacks the source ${file##*/}, or holds another"
            done
            cmp -s "$folder/bin/libcrypt-2.dll" "$unpacked/libcrypt-2.dll" || fail "$zip holds another libcrypt-2.dll than was built" ;;
        *) fail "no check of the notice of $library" ;;
    esac
    for notice in "${expected[@]}" "from Debian's source package $library $version"; do
        grep -qF "$notice" "$notices" || fail "THIRD-PARTY-NOTICES.txt does not say: $notice"
    done
    checked+=("$library")
done < <(scripts/windows-libraries.sh 2>/dev/null)
[ "${checked[*]}" = "openssl yaml-cpp libxcrypt" ] || fail "the notices of ${checked[*]:-no library} were checked"
# Each program's version resource carries the package's version and says what it is.
version=${zip##*/status-query-}
version=${version%-windows-x86_64.zip}
[ "$version" = "$(dpkg-deb -f "$deb" Version)" ] || fail "the zip's version $version is not the .deb's"
for program in status-query status-query-exporter; do
    resource=$(x86_64-w64-mingw32-windres -i "$unpacked/$program.exe" -O rc) ||
        fail "$program.exe has no resources"
    for line in "FILEVERSION ${version//./, }, 0" "PRODUCTVERSION ${version//./, }, 0" \
        "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
        "VALUE \"OriginalFilename\", \"$program.exe\"" "VALUE \"FileDescription\", \"$program: "; do
        grep -qF -- "$line" <<<"$resource" || fail "$program.exe's version resource lacks $line: $resource"
    done
done
echo "$zip and the MSI beside it hold what they should; the notices and the version resources are there"

if [ -n "${CI:-}" ] || [ "${1:-}" = --install ]; then
    echo "== the installed .deb"
    install_package_file "$deb" || fail "installing $deb failed"
    [ "$(/usr/bin/status-query --version)" = "status-query $(dpkg-deb -f "$deb" Version)" ] ||
        fail "the installed tool has another version than its package"
    start_stand_in build/package-linux/tests/status-responder 12 64
    line=$(/usr/bin/status-query 127.0.0.1 "$stand_in_port")
    stop_stand_in
    [ "$line" = "users:12 maxusers:64" ] || fail "the installed tool printed: $line"
    echo "/usr/bin/status-query: $line"
fi
