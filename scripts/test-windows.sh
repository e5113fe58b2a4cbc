#!/usr/bin/env bash
# Cross-builds the Windows programs and their unit tests with mingw-w64, runs
# the unit tests under Wine, then drives each .exe with its end-to-end suite
# built for this machine; runs the exporter as a service under Wine's service
# manager; builds the zip and the MSI, checks that the zip reads on Windows,
# installs the MSI with Wine's msiexec, its service serving HTTPS with
# passwords and a servers file from ProgramData, reruns, upgrades and
# uninstalls it, and runs the Zabbix agent's keys through Wine's cmd. Needs
# Debian's g++-mingw-w64-x86-64-posix, wine64, wixl, msitools and
# GoogleTest's sources (googletest), among others, installed when missing;
# the exporter's libraries come from scripts/windows-libraries.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/wine.sh
. scripts/stand-in-server.sh
. scripts/certificates.sh

need_packages "${tool_build_packages[@]}" "${exporter_build_packages[@]}" "${test_packages[@]}" googletest \
    g++-mingw-w64-x86-64-posix wine64 curl groff-base wixl msitools unzip openssl

started=$SECONDS
scripts/windows-libraries.sh >/dev/null || fail "the exporter's libraries for Windows could not be built"
echo "the exporter's libraries for Windows, built or found in their cache in $((SECONDS - started)) s"

start_wine "$PWD/build/wine-prefix"

cmake --workflow --preset windows

# The programs must run on a bare Windows: system DLLs only, no compiler
# runtime; the exporter also talks to the service manager (advapi32), and
# OpenSSL to the system's certificate store (crypt32, user32); libxcrypt
# comes beside it, and itself imports only the system's.
for program in build/windows/status-query.exe build/windows/exporter/status-query-exporter.exe \
    build/windows/exporter/libcrypt-2.dll; do
    [ -f "$program" ] || fail "the Windows build has no $program"
    imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
    echo "$program imports:" $imports
    for dll in $imports; do
        case "${dll,,}:${program##*/}" in
            kernel32.dll:* | msvcrt.dll:*) ;;
            ws2_32.dll:*.exe | mswsock.dll:*.exe) ;;
            advapi32.dll:status-query-exporter.exe | crypt32.dll:status-query-exporter.exe) ;;
            user32.dll:status-query-exporter.exe | libcrypt-2.dll:status-query-exporter.exe) ;;
            *) echo "$program imports $dll, which it must not" >&2; exit 1 ;;
        esac
    done
done
cmake --preset dev >/dev/null
cmake --build --preset dev
# The exporter's suite drives the Windows exporter; a dev build that left the
# exporter out would skip it without a word.
[ -x build/dev/tests/exporter/exporter_end_to_end_tests ] ||
    fail "build/dev has no exporter_end_to_end_tests: the exporter was left out of the dev build"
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
# As docs/prometheus.md creates it, on a loopback address.
"$WINE" sc create status-query-exporter start= auto obj= 'NT AUTHORITY\LocalService' password= "" \
    DisplayName= "status-query exporter" \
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
grep -q "msg=\"listening on\" address=127.0.0.1:$service_port" "$log" ||
    fail "the log lacks the listening line: $(cat "$log")"
grep -q 'msg="stopping"' "$log" || fail "the log lacks the stop: $(cat "$log")"
for name in status-query-exporter status-query-exporter-second; do
    "$WINE" sc delete "$name" >/dev/null || fail "sc delete $name failed"
    [ -z "$(service_state "$name")" ] || fail "$name is still there after sc delete"
done
echo "the service started, answered a probe, logged, stopped with exit code 0 and was deleted"

echo "== the zip reads on Windows"
cmake --workflow --preset package-windows >/dev/null
zip=$(ls build/package-windows/status-query-*-windows-x86_64.zip)
msi=$(ls build/package-windows/status-query-*-x64.msi)
listing=$(unzip -Z1 "$zip")
# No folder of its own at the top: Extract All into the install folder puts
# the programs straight in it.
grep -qx status-query.exe <<<"$listing" || fail "$zip has no status-query.exe at its top: $listing"
readme=$(unzip -p "$zip" README.txt)
grep -qv $'\r$' <<<"$readme" && fail "README.txt has lines without CR LF"
# in_zip PATH: PATH, with \ or /, names a file the zip holds.
in_zip() {
    grep -qxF "${1//\\//}" <<<"$listing"
}
# Every file README.txt names by its place in the zip, and every path into
# the install folder that it, a guide, the Cacti template or the Zabbix agent
# file names, is in the zip.
install_path='C:[\\/]Program Files[\\/]status-query[\\/][A-Za-z0-9_\\/.-]+'
for name in $(sed -E "s#$install_path##g" <<<"$readme" |
    grep -oE '(^|[ "])[A-Za-z0-9_\\.-]+\.(exe|cmd|txt|md|png|yml|yaml|conf|xml|php)\b' | tr -d ' "' | sort -u); do
    in_zip "$name" || fail "README.txt names $name, which the zip lacks"
done
for file in README.txt doc/prometheus.md doc/zabbix.md doc/cacti.md cacti/status_query_template.xml zabbix/status-query.conf; do
    while read -r path; do
        in_zip "$path" || fail "$file names C:\\Program Files\\status-query\\$path, which the zip lacks"
    done < <(unzip -p "$zip" "$file" | grep -oE "$install_path" |
        sed -E 's#^C:.Program Files.status-query.##; s#[\\/.]+$##' | sort -u)
done
echo "$zip: no top folder, README.txt in CR LF lines, every path it and the guides name is in it"

echo "== the MSI, under Wine's msiexec"
program_folder="$WINEPREFIX/drive_c/Program Files/status-query"
data_folder="$WINEPREFIX/drive_c/ProgramData/status-query"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
service_key='HKLM\System\CurrentControlSet\Services\status-query-exporter'
# The versions of status-query the system lists as installed, one a line.
installed_versions() {
    "$WINE" reg query "$uninstall_key" /s | tr -d '\r' |
        awk '$1 == "DisplayName" { named = ($3 == "status-query") } named && $1 == "DisplayVersion" { print $3 }'
}
# registry_value KEY NAME: the value's data, as reg query shows it.
registry_value() {
    "$WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The Add/Remove Programs key of status-query.
product_key() {
    "$WINE" reg query "$uninstall_key" /s | tr -d '\r' |
        awk '/^HKEY/ { key = $0 } $1 == "DisplayName" && $3 == "status-query" { print key }'
}
msiexec_quietly() {
    "$WINE" msiexec "$@" /qn >/dev/null 2>&1
}
# msiexec_logged NAME ARG...: msiexec with its verbose log in C:\NAME.log.
msiexec_logged() {
    local name=$1
    shift
    rm -f "$WINEPREFIX/drive_c/$name.log"
    msiexec_quietly "$@" /l*v "C:\\$name.log"
}
# ran_in_log NAME ACTION: the install of msiexec_logged NAME ran ACTION, and it succeeded.
ran_in_log() {
    local log=$WINEPREFIX/drive_c/$1.log
    grep -aq "Action ended .*: $2\. Return value 1\." "$log" &&
        ! grep -aE "Action ended .*: $2\. Return value" "$log" | grep -qv "Return value 1\."
}
# msi_row TABLE KEY: the row of the MSI's TABLE whose first column is KEY.
msi_row() {
    msiinfo export "$msi" "$1" | tr -d '\r' | awk -F'\t' -v key="$2" '$1 == key'
}
msi_windows=$(windows_path "$PWD/$msi")
# Left behind by an earlier run that failed half way; and at exit, on failure too.
msiexec_quietly /x "$msi_windows" || true
at_exit msiexec_quietly /x "$msi_windows"

# The web configuration and the servers file where an administrator keeps
# them, beside the log; the certificate named relative to the configuration.
certificates=$(mktemp -d)
at_exit rm -rf "$certificates"
mkdir -p "$certificates/first" "$certificates/second" "$data_folder"
make_certificates "$certificates/first" && make_certificates "$certificates/second" || fail "no certificates"
at_exit rm -f "$data_folder/web.yml" "$data_folder/servers.yml" "$data_folder/server.crt" "$data_folder/server.key"
cp "$certificates/first/server.crt" "$certificates/first/server.key" "$data_folder/"
# A user for each bcrypt prefix, $2a$, $2b$ and $2y$, their hashes made by
# this machine's libcrypt (through Perl's crypt), of the least cost.
salt=abcdefghijklmnopqrstuu
{
    printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\nbasic_auth_users:\n'
    for prefix in 2a 2b 2y; do
        printf '  scraper%s: %s\n' "$prefix" "$(perl -e 'print crypt($ARGV[0], $ARGV[1])' right "\$$prefix\$04\$$salt")"
    done
} >"$data_folder/web.yml"
grep -q 'scraper2y: \$2y\$04\$' "$data_folder/web.yml" || fail "no \$2y\$ hash was made: $(cat "$data_folder/web.yml")"
start_stand_in "$responder" 12 64
listed_port=$stand_in_port
printf -- '- targets: ["127.0.0.1:%s"]\n  labels: {site: wine}\n' "$listed_port" >"$data_folder/servers.yml"
extra_flags='--web.config.file=C:\ProgramData\status-query\web.yml --servers.file=C:\ProgramData\status-query\servers.yml'

msi_port=$(free_tcp_port $((service_port + 1)))
msiexec_logged install /i "$msi_windows" "LISTEN_ADDRESS=127.0.0.1:$msi_port" "EXTRA_FLAGS=$extra_flags" \
    ADDLOCAL=FirewallException REMOTE_ADDR=127.0.0.1 || fail "msiexec /i $msi failed"
version=${msi##*/status-query-}
version=${version%-x64.msi}
[ "$(installed_versions)" = "$version" ] || fail "installed: $(installed_versions), not $version"
# The program folder holds what the zip holds.
[ "$(cd "$program_folder" && find . -type f | sed 's#^\./##' | sort)" = "$(grep -v '/$' <<<"$listing" | sort)" ] ||
    fail "the MSI's folder and the zip differ: $(cd "$program_folder" && find . -type f | sort)"
service_is status-query-exporter RUNNING || fail "the installed service is $(service_state status-query-exporter)"

# The CA of the certificate the service serves.
ca=$certificates/first/ca.crt
# served PORT PATH [CURL ARG...]: the HTTP status of PATH over HTTPS, and
# the page in build/windows/page.txt.
served() {
    local port=$1 path=$2
    shift 2
    curl -s -o build/windows/page.txt -w '%{http_code}' --cacert "$ca" "$@" "https://127.0.0.1:$port$path" || true
}
wait_for 30 "the installed service to answer over HTTPS" \
    curl -sf --cacert "$ca" -u scraper2y:right "https://127.0.0.1:$msi_port/metrics"
[ "$(served "$msi_port" /metrics)" = 401 ] || fail "no password: $(cat build/windows/page.txt)"
[ "$(served "$msi_port" /metrics -u scraper2y:wrong)" = 401 ] || fail "a wrong password was taken"
for prefix in 2a 2b 2y; do
    [ "$(served "$msi_port" /metrics -u "scraper$prefix:right")" = 200 ] ||
        fail "the \$$prefix\$ hash did not verify under Wine: $(cat build/windows/page.txt)"
done
plain=$(curl -s "http://127.0.0.1:$msi_port/metrics" || true)
grep -q "this port serves HTTPS" <<<"$plain" || fail "plain HTTP to the TLS port got: $plain"
[ "$(served "$msi_port" "/probe?target=127.0.0.1:$listed_port" -u scraper2b:right)" = 200 ] &&
    grep -qx "status_query_users 12" build/windows/page.txt || fail "the probe over HTTPS gave: $(cat build/windows/page.txt)"
[ "$(served "$msi_port" /sd -u scraper2a:right)" = 200 ] &&
    grep -qF "\"targets\": [\"127.0.0.1:$listed_port\"], \"labels\": {\"site\": \"wine\"}" build/windows/page.txt ||
    fail "/sd gave: $(cat build/windows/page.txt)"
[ "$(served "$msi_port" / -u scraper2a:right)" = 200 ] && grep -qF "127.0.0.1:$listed_port" build/windows/page.txt ||
    fail "the servers' page gave: $(cat build/windows/page.txt)"
echo "installed $version: HTTPS with the certificate beside C:\\ProgramData\\status-query\\web.yml, 401 without a password or with a wrong one, 200 for \$2a\$, \$2b\$ and \$2y\$, plain HTTP refused, /sd and the page from the servers file"

# A new certificate, replaced as a tool would (the key, then the
# certificate, each whole), served with no restart.
for file in server.key server.crt; do
    cp "$certificates/second/$file" "$data_folder/$file.new" && mv "$data_folder/$file.new" "$data_folder/$file"
done
wait_for 30 "the replaced certificate to be served" \
    curl -sf --cacert "$certificates/second/ca.crt" -u scraper2y:right "https://127.0.0.1:$msi_port/-/healthy"
ca=$certificates/second/ca.crt
echo "a replaced certificate was served without a restart"

# What the installed service and Add/Remove Programs say, where Wine keeps it.
[ "$(registry_value "$service_key" Description)" = "Prometheus exporter for servers' user counts: /probe?target=HOST[:PORT]" ] ||
    fail "the service's description: $(registry_value "$service_key" Description)"
product=$(product_key)
[ "$(registry_value "$product" InstallLocation)" = 'C:\Program Files\status-query\' ] &&
    [ "$(registry_value "$product" HelpLink)" = 'C:\Program Files\status-query\doc\status-query-exporter.txt' ] &&
    [ "$(registry_value "$product" URLInfoAbout)" = 'C:\Program Files\status-query\README.txt' ] &&
    [ -n "$(registry_value "$product" Comments)" ] || fail "Add/Remove Programs has: $("$WINE" reg query "$product")"
# What Wine's sc.exe, icacls.exe and netsh.exe take and do nothing with:
# the MSI's own rows, and its log that they ran.
grep -qF 'failure status-query-exporter reset= 86400 actions= restart/60000/restart/60000/restart/60000' \
    <<<"$(msi_row CustomAction ServiceRecovery)" || fail "the recovery actions: $(msi_row CustomAction ServiceRecovery)"
grep -qF '"[DATADIR]." /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-19:(OI)(CI)M' \
    <<<"$(msi_row CustomAction DataFolderAccess)" || fail "the data folder's ACL: $(msi_row CustomAction DataFolderAccess)"
grep -qF 'advfirewall firewall add rule name=status-query-exporter dir=in action=allow protocol=TCP program="[#ExporterProgram]" remoteip=[REMOTE_ADDR]' \
    <<<"$(msi_row CustomAction FirewallRuleAdd)" || fail "the firewall rule: $(msi_row CustomAction FirewallRuleAdd)"
for action in ServiceRecovery DataFolderAccess FirewallRuleAdd; do
    ran_in_log install "$action" || fail "the install did not run $action"
done
[ "$(registry_value 'HKLM\Software\status-query' FirewallRemoteAddress)" = 127.0.0.1 ] ||
    fail "the firewall rule's REMOTE_ADDR was not kept"
echo "the description keeps [:PORT]; Add/Remove Programs has the install location, help and about links and comments; the recovery actions, the data folder's ACL and the firewall rule for REMOTE_ADDR ran"

# A rerun of the same MSI with a new listen address makes the service anew
# with it, the other flags kept.
rerun_port=$(free_tcp_port $((msi_port + 1)))
msiexec_logged rerun /i "$msi_windows" "LISTEN_ADDRESS=127.0.0.1:$rerun_port" || fail "the rerun failed"
grep -qF -- "--web.listen-address=127.0.0.1:$rerun_port $extra_flags" <<<"$(registry_value "$service_key" ImagePath)" ||
    fail "the rerun left the service with: $(registry_value "$service_key" ImagePath)"
wait_for 30 "the service to answer on the rerun's 127.0.0.1:$rerun_port" \
    curl -sf --cacert "$ca" -u scraper2y:right "https://127.0.0.1:$rerun_port/-/healthy"
ran_in_log rerun FirewallRuleAdd || fail "the rerun did not make the firewall rule again"
# The uninstall of a version with the firewall rule removes it.
msiexec_logged removal /x "$msi_windows" || fail "msiexec /x failed"
ran_in_log removal FirewallRuleRemove || fail "the uninstall left the firewall rule"
[ -z "$(service_state status-query-exporter)" ] || fail "the service is still there after the uninstall"
echo "a rerun with a new LISTEN_ADDRESS moved the service to 127.0.0.1:$rerun_port; the uninstall removed the firewall rule"

msiexec_quietly /i "$msi_windows" "LISTEN_ADDRESS=127.0.0.1:$msi_port" "EXTRA_FLAGS=$extra_flags" ||
    fail "msiexec /i $msi failed"
wait_for 30 "the installed service to answer" \
    curl -sf --cacert "$ca" -u scraper2y:right "https://127.0.0.1:$msi_port/-/healthy"

echo "== the Zabbix agent's keys on Windows: zabbix-item.cmd under Wine's cmd"
agent_file="$program_folder/zabbix/status-query.conf"
driver=$PWD/build/windows/agent-run.cmd
# agent_value KEY ADDRESS PORT: the value the Windows agent gets for KEY[ADDRESS,PORT]: the
# agent runs the key's command, its $1 and $2 filled in, as cmd /C "COMMAND", and reads
# standard output and standard error together. A batch file of our own gives cmd.exe
# that command line as it is.
agent_value() {
    local command
    command=$(tr -d '\r' <"$agent_file" | sed -n "s/^UserParameter=${1//./\\.}\\[\\*\\],//p")
    [ -n "$command" ] || fail "$agent_file has no key $1"
    command=${command//\$1/$2}
    command=${command//\$2/$3}
    printf '@echo off\r\ncmd /C "%s" 2>&1\r\n' "$command" >"$driver"
    "$WINE" cmd /c "$(windows_path "$driver")" | tr -d '\r'
}
# linux_value KEY ADDRESS PORT: what the Linux agent's program gives for it.
linux_value() {
    case $1 in
        status.query) STATUS_QUERY=build/dev/status-query integrations/zabbix/zabbix-item line "$2" "$3" ;;
        status.query.result) STATUS_QUERY=build/dev/status-query integrations/zabbix/zabbix-item result "$2" "$3" ;;
        status.query.discovery) integrations/zabbix/zabbix-item discover "$2" ;;
    esac
}
expect_same_values() {
    local key=$1 case=$2 windows linux
    windows=$(agent_value "$key" 127.0.0.1 "$3")
    linux=$(linux_value "$key" 127.0.0.1 "$3")
    [ "$windows" = "$linux" ] || fail "$key, $case: Windows gave '$windows', Linux '$linux'"
    echo "$key, $case: $windows"
}
# The key the template's availability trigger asks, with no parameters.
version_command=$(tr -d '\r' <"$agent_file" | sed -n 's/^UserParameter=status\.query\.version,//p')
[ -n "$version_command" ] || fail "$agent_file has no key status.query.version"
printf '@echo off\r\ncmd /C "%s" 2>&1\r\n' "$version_command" >"$driver"
windows_version=$("$WINE" cmd /c "$(windows_path "$driver")" | tr -d '\r')
[ "$windows_version" = "$(build/dev/status-query --version)" ] ||
    fail "status.query.version: Windows gave '$windows_version', Linux '$(build/dev/status-query --version)'"
echo "status.query.version: $windows_version"
start_stand_in "$responder" 12 64 0
zabbix_port=$stand_in_port
for key in status.query status.query.result; do
    expect_same_values "$key" "a live server" "$zabbix_port"
done
# A server that takes the query and never answers; both runs wait out the
# tool's ten seconds at once.
kill -STOP "$stand_in_pid"
# A stopped server takes its TERM at exit only once it runs again.
resume() {
    kill -CONT "$1" 2>/dev/null || true
}
at_exit resume "$stand_in_pid"
linux_value status.query.result 127.0.0.1 "$zabbix_port" >build/windows/silent-linux.txt &
silent_linux=$!
silent=$(agent_value status.query.result 127.0.0.1 "$zabbix_port")
wait "$silent_linux"
[ "$silent" = "$(cat build/windows/silent-linux.txt)" ] && [ "$silent" = "users:0 maxusers:0 ok:0 error:Timed out." ] ||
    fail "status.query.result, a silent server: Windows gave '$silent', Linux '$(cat build/windows/silent-linux.txt)'"
echo "status.query.result, a silent server: $silent"
resume "$stand_in_pid"
stop_pid "$stand_in_pid" "the stand-in server"
for key in status.query status.query.result; do
    expect_same_values "$key" "a closed port" "$zabbix_port"
done
# The discovery key's lists: blanks, empty entries, the default port, a
# repeat, zeros before a port, names that differ in case; an empty list; and
# the wrong entries the Linux program names.
for list in " 127.0.0.1:5121,server1.example.org ,,127.0.0.1:5121,192.0.2.7:00080,A:1,a:1," "" \
    "a:1,no host:2" "a::1" "a:65536" "-a:1"; do
    windows=$(agent_value status.query.discovery "$list" "")
    linux=$(linux_value status.query.discovery "$list")
    [ "$windows" = "$linux" ] || fail "status.query.discovery[\"$list\"]: Windows gave '$windows', Linux '$linux'"
done
echo "status.query.discovery: the same data and refusals as on Linux for six lists"

echo "== an upgrade, a downgrade refused, and the uninstall"
# The same files as a later version: what the next release's MSI does to this one.
next_version=${version%.*}.$((${version##*.} + 1))
upgrade_dir=$PWD/build/windows/msi-upgrade
rm -rf "$upgrade_dir"
(cd build/package-windows && cpack -G External -D "CPACK_PACKAGE_VERSION=$next_version" -B "$upgrade_dir" >/dev/null)
next_msi=$(windows_path "$upgrade_dir/status-query-$next_version-x64.msi")
# An administrator's line in the Zabbix agent file outlives the upgrade.
edit='# an administrator was here'
printf '%s\r\n' "$edit" >>"$agent_file"
# Without LISTEN_ADDRESS and EXTRA_FLAGS: the service keeps those given before.
msiexec_quietly /i "$next_msi" || fail "msiexec /i of $next_version failed"
[ "$(installed_versions)" = "$next_version" ] || fail "after the upgrade, installed: $(installed_versions)"
wait_for 30 "the upgraded service to answer on 127.0.0.1:$msi_port" \
    curl -sf --cacert "$ca" -u scraper2y:right "https://127.0.0.1:$msi_port/-/healthy"
tr -d '\r' <"$agent_file" | grep -qxF "$edit" || fail "the upgrade overwrote the edited Zabbix agent file"
if msiexec_quietly /i "$msi_windows"; then
    fail "msiexec installed $version over $next_version"
fi
[ "$(installed_versions)" = "$next_version" ] || fail "after the downgrade, installed: $(installed_versions)"
msiexec_quietly /x "$next_msi" || fail "msiexec /x failed"
[ -z "$(installed_versions)" ] || fail "still installed after the uninstall: $(installed_versions)"
[ -z "$(service_state status-query-exporter)" ] || fail "the service is still there after the uninstall"
[ ! -e "$program_folder" ] || fail "the uninstall left: $(find "$program_folder")"
if "$WINE" reg query 'HKLM\Software\status-query' >/dev/null 2>&1; then
    fail "the uninstall left HKLM\\Software\\status-query"
fi
# What stays is the service's log, as logs do.
grep -q "msg=\"listening on\" address=127.0.0.1:$msi_port" "$log" || fail "the installed service's log: $(cat "$log")"
echo "upgraded to $next_version keeping its flags and the edited Zabbix agent file, refused $version, uninstalled: nothing left but the log"
