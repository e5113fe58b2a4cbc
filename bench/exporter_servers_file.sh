#!/usr/bin/env bash
# The servers file's reader on the largest lists operators run, made by
# bench/servers_file_read.cpp: 200,000 targets in one group, 200,000 groups
# of one target with three labels each, and an alias bomb (one 4000-byte
# label given again by 20,000 aliases). Prints a Markdown table: the text's
# size, whether it was taken, the time of one reading and the peak resident
# memory before and after it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

# field LINE NAME: the value of NAME=... in the reader's line.
field() {
    sed -n "s/.* \?$2=\([^ ]*\).*/\1/p" <<<"$1"
}

echo "| list | bytes | taken | groups | reading | RSS with the text | peak RSS |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for shape in one-group groups aliases; do
    line=$(build/bench/bench/servers-file-read "$shape")
    printf '| %s | %s | %s | %s | %s ms | %s kB | %s kB |\n' "$shape" "$(field "$line" bytes)" \
        "$([ "$(field "$line" taken)" = 1 ] && echo yes || echo no)" "$(field "$line" groups)" \
        "$(field "$line" ms)" "$(field "$line" text_rss_kb)" "$(field "$line" peak_rss_kb)"
done
