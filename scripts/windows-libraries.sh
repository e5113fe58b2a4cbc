#!/usr/bin/env bash
# Builds the exporter's libraries for 64-bit Windows from Debian's source
# packages: OpenSSL and yaml-cpp as static libraries, libxcrypt as a DLL (it
# is under the LGPL), each for x86_64-w64-mingw32 with the compilers of
# cmake/mingw-w64-x86_64.cmake, and prints the folder each went into, one a
# line, for CMake to search.
#
#   scripts/windows-libraries.sh
#
# The source is the newest version the system's Debian mirrors serve whole in
# bookworm, bookworm-updates or bookworm-security, fetched with apt-get source
# through an APT configuration of this script's own (its sources list, state
# and cache under the cache folder; the system's APT is only read, for the
# mirrors' addresses), every file checked against the .dsc's SHA-256 sums.
# A version whose files do not all come is passed over for the next older
# (and not tried again for a day).
#
# The cache is $STATUS_QUERY_CACHE, else ~/.cache/status-query (XDG), with
# one folder a library: mingw-libs/NAME-VERSION-SHA, SHA the start of the
# .dsc's own SHA-256, and in it the recipe it was built by (this script's
# steps and the compiler's version); a folder whose recipe differs is built
# again. Outside build/ so that every clone and worktree on the machine
# shares it and a clean build tree keeps it. When the mirrors cannot be
# reached, the newest folder already built for a library is used.
# Progress goes to standard error, the folders to standard output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
. "$root/scripts/processes.sh"

libraries=(openssl yaml-cpp libxcrypt)
# What of each source goes into its folder's notice/ for
# THIRD-PARTY-NOTICES.txt: the licence, and for libxcrypt its list of the
# licences of its parts.
declare -A notices=([openssl]=LICENSE.txt [yaml-cpp]=LICENSE [libxcrypt]="COPYING.LIB LICENSING")
# The LGPL's library ships beside the DLL with its source package, which its
# folder's source/ keeps.
declare -A shipped_source=([libxcrypt]=1)
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
cache=${STATUS_QUERY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/status-query}
store=$cache/mingw-libs
apt_dir=$cache/apt

say() {
    echo "windows-libraries: $*" >&2
}

need_packages dpkg-dev g++-mingw-w64-x86-64-posix cmake ninja-build make perl autoconf automake libtool \
    pkg-config >&2

mkdir -p "$store" "$apt_dir"/{lists/partial,archives/partial,etc/preferences.d,etc/sources.list.d}
# One build at a time on the machine: two worktrees configuring at once
# would otherwise build the same folder twice.
exec 9>"$store/.lock"
flock 9

# The APT configuration of this script's own: deb-src lines for the mirrors
# the system's deb lines name, and every folder APT writes under the cache.
apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
    -o "Dir::Etc::Preferences=$apt_dir/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
    -o "Dir::State=$apt_dir"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "Dir::Cache=$apt_dir"
    -o "Dir::Cache::Archives=$apt_dir/archives"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
)
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
    awk '$2 ~ /^bookworm(-updates|-security)?$/ && $3 == "main" { print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $1 " " $2 " main" }' |
    sort -u >"$apt_dir/etc/sources.list.new"
if [ -s "$apt_dir/etc/sources.list.new" ]; then
    mv "$apt_dir/etc/sources.list.new" "$apt_dir/etc/sources.list"
else
    rm -f "$apt_dir/etc/sources.list.new"
fi
online=
if [ -s "$apt_dir/etc/sources.list" ] &&
    apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1 &&
    ! grep -q '^[WE]:' "$apt_dir/update.log"; then
    online=1
else
    say "the source lists could not be brought up to date ($(tail -n 1 "$apt_dir/update.log" 2>/dev/null)); using what was built before"
fi

# The recipe of LIBRARY: its build steps as written below, and the compilers,
# so that a change to either builds it again.
recipe_of() {
    {
        declare -f "build_$1"
        "$cc" -dumpfullversion
        "$cxx" -dumpfullversion
    } | sha256sum | cut -c1-16
}

build_openssl() {
    local source=$1 prefix=$2
    (cd "$source" &&
        ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix no-shared no-tests \
            --prefix="$prefix" --libdir=lib &&
        make -j"$(nproc)" build_libs &&
        make install_dev) >&2
}

build_yaml-cpp() {
    local source=$1 prefix=$2
    cmake -S "$source" -B "$source/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
        -DYAML_CPP_BUILD_CONTRIB=OFF >&2
    cmake --build "$source/build" >&2
    cmake --install "$source/build" >&2
}

# A DLL beside the exe: the LGPL lets anyone put a build of their own in its
# place. Each bcrypt prefix is a hash of its own to libxcrypt: with bcrypt
# alone it takes $2b$ and refuses $2a$ and $2y$.
build_libxcrypt() {
    local source=$1 prefix=$2
    (cd "$source" &&
        { [ -x configure ] || autoreconf -fi; } &&
        ./configure --host=$host CC="$cc" --prefix="$prefix" --enable-shared --disable-static \
            --enable-hashes=bcrypt,bcrypt_a,bcrypt_y --enable-obsolete-api=no --disable-werror \
            --disable-failure-tokens --disable-symvers &&
        make -j"$(nproc)" LDFLAGS="-no-undefined -static-libgcc" &&
        make install-strip) >&2
}

# The versions of LIBRARY's source the lists name, newest first, each with its
# .dsc's SHA-256: "VERSION SHA256" a line.
source_versions() {
    apt-cache "${apt_options[@]}" showsrc "$1" 2>/dev/null | awk -v name="$1" '
        /^Package: / { package = $2 }
        /^Version: / { version = $2 }
        /^Checksums-Sha256:/ { sums = 1; next }
        sums && /^ / { if ($3 ~ /\.dsc$/ && package == name) print version, $1; next }
        { sums = 0 }' | sort -u | sort -k1,1Vr
}

# Fetches VERSION of LIBRARY into FOLDER and checks each file against the
# .dsc's sums. Fails when a file does not come or does not match.
fetch_source() {
    local library=$1 version=$2 folder=$3 dsc name sum
    rm -rf "$folder" && mkdir -p "$folder"
    (cd "$folder" && apt-get "${apt_options[@]}" -qq --download-only source "$library=$version") \
        >"$folder/fetch.log" 2>&1 || return 1
    dsc=$(ls "$folder"/*.dsc) || return 1
    while read -r sum _ name; do
        [ -f "$folder/$name" ] || return 1
        [ "$(sha256sum <"$folder/$name" | cut -d' ' -f1)" = "$sum" ] || {
            say "$name does not match the SHA-256 its .dsc gives"
            return 1
        }
    done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
    (cd "$folder" && dpkg-source --no-check -x "${dsc##*/}" source) >>"$folder/fetch.log" 2>&1
}

# Builds LIBRARY (newest version served whole) when its folder is not there
# or was built by another recipe, and prints its folder.
library_folder() {
    local library=$1 recipe version sum key folder work started
    recipe=$(recipe_of "$library")
    if [ -z "$online" ]; then
        # Offline: the newest folder built before, of any recipe.
        folder=$(ls -d "$store/$library"-[0-9]* 2>/dev/null | sort -V | tail -n 1)
        [ -n "$folder" ] || fail "no $library built yet, and the source lists cannot be read"
        echo "$folder"
        return
    fi
    while read -r version sum; do
        key="$library-${version#*:}-${sum:0:12}"
        folder=$store/$key
        if [ -f "$folder/recipe" ] && [ "$(cat "$folder/recipe")" = "$recipe" ]; then
            echo "$folder"
            return
        fi
        work=$store/.work-$key
        # A version that did not come whole is tried again a day later,
        # not at every configure.
        if [ -n "$(find "$store" -maxdepth 1 -name ".incomplete-$key" -mmin -1440 2>/dev/null)" ]; then
            continue
        fi
        started=$SECONDS
        say "fetching $library $version"
        if ! fetch_source "$library" "$version" "$work"; then
            say "$library $version did not come whole ($(tail -n 1 "$work/fetch.log" 2>/dev/null)); trying the version before it"
            rm -rf "$work"
            touch "$store/.incomplete-$key"
            continue
        fi
        say "building $library $version for $host"
        rm -rf "$folder"
        # The build's own output goes to its log, shown only when it fails.
        if ! "build_$library" "$work/source" "$folder" >"$work/build.log" 2>&1; then
            tail -n 40 "$work/build.log" >&2
            fail "$library $version did not build (its log: $work/build.log)"
        fi
        mkdir -p "$folder/notice"
        for notice in ${notices[$library]}; do
            cp "$work/source/$notice" "$folder/notice/"
        done
        echo "${version#*:}" >"$folder/version"
        if [ -n "${shipped_source[$library]:-}" ]; then
            mkdir -p "$folder/source"
            cp "$work"/*.dsc "$work"/*.tar.* "$folder/source/"
        fi
        # Written last: a folder without it is a build that did not finish.
        echo "$recipe" >"$folder/recipe"
        rm -rf "$work"
        say "$library $version built in $((SECONDS - started)) s into $folder"
        echo "$folder"
        return
    done < <(source_versions "$library")
    fail "no version of $library's source came whole"
}

for library in "${libraries[@]}"; do
    library_folder "$library"
done
