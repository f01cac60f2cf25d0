#!/usr/bin/env bash
# Writes and reads back an archive of a directory tree with fsarchive and
# with Info-ZIP zip -r -6 / unzip, best of 3 runs each, and prints the
# times, the archive sizes and the ratios (fsarchive / Info-ZIP).
#
#   bench/archive_bench.sh [BIN_DIR] [TREE]
#
# BIN_DIR holds fsarchive (default: build/default/bin below the project);
# TREE defaults to /usr/include.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/default/bin}
tree=${2:-/usr/include}
set -- "$bin" "$tree"
bin=$(cd "$bin" && pwd)
fsarchive=$bin/fsarchive
runs=3

for tool in zip unzip; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$fsarchive" ] || { echo "no fsarchive in $bin" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Both tools archive the same plain copy: symbolic links, which the tools
# treat differently, are left out.
mkdir "$work/src"
cp -a "$tree" "$work/src/"
find "$work/src" -type l -delete
base=$(basename "$tree")
parent=$work/src
tree=$work/src/$base

# best_of COMMAND: runs the shell command $runs times (after the clean-up
# step in $prepare) and sets $best to the fastest wall time in milliseconds.
best=0
prepare=true
best_of() {
    best=
    for ((i = 0; i < runs; i++)); do
        eval "$prepare"
        sync
        local start end ms
        start=$(date +%s%N)
        eval "$1" >/dev/null
        end=$(date +%s%N)
        ms=$(((end - start) / 1000000))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "tree: $2 copied without links ($files files, $bytes bytes), best of $runs"

cd "$parent"
prepare='rm -f "$work/ours.zip"'
best_of '"$fsarchive" create "$work/ours.zip" "$base"'
ours_write=$best
prepare='rm -f "$work/zip.zip"'
best_of 'zip -q -r -6 "$work/zip.zip" "$base"'
zip_write=$best

prepare='rm -rf "$work/x1"'
best_of '"$fsarchive" extract "$work/ours.zip" "$work/x1"'
ours_read=$best
prepare='rm -rf "$work/x2"'
best_of 'unzip -q "$work/zip.zip" -d "$work/x2"'
zip_read=$best
prepare='rm -rf "$work/x3"'
best_of '"$fsarchive" extract "$work/zip.zip" "$work/x3"'
ours_read_zip=$best
prepare='rm -rf "$work/x4"'
best_of 'cat "$work/zip.zip" | "$fsarchive" extract - "$work/x4"'
ours_read_pipe=$best

diff -r "$work/x1/$base" "$tree" >/dev/null || echo "warning: fsarchive round trip differs" >&2
diff -r "$work/x3/$base" "$tree" >/dev/null || echo "warning: zip archive extracted by fsarchive differs" >&2
diff -r "$work/x2/$base" "$tree" >/dev/null || echo "warning: unzip result differs" >&2

ours_size=$(stat -c %s "$work/ours.zip")
zip_size=$(stat -c %s "$work/zip.zip")
printf '%-40s %8s ms\n' "write: fsarchive create" "$ours_write"
printf '%-40s %8s ms\n' "write: zip -r -6" "$zip_write"
printf '%-40s %8s ms\n' "read: fsarchive extract (own archive)" "$ours_read"
printf '%-40s %8s ms\n' "read: unzip" "$zip_read"
printf '%-40s %8s ms\n' "read: fsarchive extract (zip's archive)" "$ours_read_zip"
printf '%-40s %8s ms\n' "read: fsarchive extract from a pipe" "$ours_read_pipe"
printf '%-40s %12s bytes\n' "size: fsarchive" "$ours_size"
printf '%-40s %12s bytes\n' "size: zip -6" "$zip_size"
echo "ratios (fsarchive / Info-ZIP): write $(ratio "$ours_write" "$zip_write")," \
    "read $(ratio "$ours_read" "$zip_read"), read of zip's archive $(ratio "$ours_read_zip" "$zip_read")," \
    "size $(ratio "$ours_size" "$zip_size")"
