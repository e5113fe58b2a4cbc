# Sourced by the scripts that set up a machine: installs the Debian packages
# they need, only those that are missing, and says which.
#
#   need_packages PACKAGE...
#       returns at once when every PACKAGE is installed; otherwise installs
#       the missing ones with apt-get, as root or through sudo, and without
#       either prints the one apt-get line to run and fails.
#   install_package_file FILE.deb
#       installs (or reinstalls) a package built here, with what it depends on.
#   tool_build_packages, exporter_build_packages, test_packages,
#   deb_build_packages
#       what building needs, a list each: the tool; the exporter's libraries
#       beside it; the tests; the .deb (CPack reads its Depends with them).
#   install_built_package
#       installs what building the .deb needs when missing, builds this
#       repository's .deb (cmake --workflow --preset package-linux,
#       from the repository's root whatever the working directory) and installs
#       the newest one with install_package_file; sets built_deb to its
#       absolute path. A failed build shows the last lines of its log.
# None starts a service: a package's daemon would listen on every address
# and outlive the script, so while root installs, policy-rc.d forbids it.
# Another apt-get at work makes these wait for it rather than fail.
# On a system without dpkg and apt-get need_packages installs nothing and
# says so once; the build then needs CMake 3.25 or later, Ninja and a C++17
# compiler.
# shellcheck shell=bash

tool_build_packages=(cmake ninja-build g++)
exporter_build_packages=(libboost-dev libc-ares-dev libssl-dev libyaml-cpp-dev libcrypt-dev)
test_packages=(libgtest-dev)
deb_build_packages=(dpkg-dev file)

apt_quietly() {
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    local made_policy=
    if [ "$(id -u)" -eq 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\n# Installs by status-query scripts start no service.\nexit 101\n' \
            >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    local status=0 log
    log=$(mktemp)
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@" >"$log" 2>&1 || status=$?
    [ -z "$made_policy" ] || rm -f /usr/sbin/policy-rc.d
    [ "$status" -eq 0 ] || tail -n 20 "$log" >&2
    rm -f "$log"
    return "$status"
}

# The package lists of a new machine are empty until the first update, which
# does not wait for another apt-get's lock: it is tried again.
update_package_lists() {
    local _
    for _ in 1 2 3 4 5 6; do
        apt_quietly update && return 0
        sleep 10
    done
    return 1
}

need_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        if [ -z "${packages_warned:-}" ]; then
            echo "Not a Debian system: install the equivalents of $* by hand." >&2
            packages_warned=1
        fi
        return 0
    fi
    local package missing=()
    for package in "$@"; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -gt 0 ] || return 0

    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
        echo "Missing packages. As root, run:" >&2
        echo "  apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "Installing the missing packages: ${missing[*]}" >&2
    if ! update_package_lists || ! apt_quietly install --no-install-recommends "${missing[@]}"; then
        echo "Could not install them. As root, run:" >&2
        echo "  apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}

install_package_file() {
    local file
    file=$(realpath "$1") || return 1
    apt_quietly install --reinstall "$file"
}

install_built_package() {
    local root log status=0
    need_packages "${tool_build_packages[@]}" "${exporter_build_packages[@]}" \
        "${deb_build_packages[@]}" || return 1
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || return 1
    log=$(mktemp) || return 1
    (cd "$root" && cmake --workflow --preset package-linux) >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 20 "$log" >&2
        rm -f "$log"
        echo "cmake --workflow --preset package-linux failed in $root" >&2
        return "$status"
    fi
    rm -f "$log"
    # An earlier version's .deb may still lie beside the new one. The names are
    # CPack's, without spaces or newlines, so ls may sort them by time.
    # shellcheck disable=SC2012
    built_deb=$(ls -t "$root"/build/package-linux/status-query_*.deb 2>/dev/null | head -n 1)
    if [ -z "$built_deb" ]; then
        echo "the build left no .deb in $root/build/package-linux" >&2
        return 1
    fi
    install_package_file "$built_deb"
}
