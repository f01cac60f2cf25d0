#!/usr/bin/env bash
# Packs and installs a tree with fsdeploy and does the same work with the
# tools a user would otherwise reach for, best of N runs each, in one run of
# this script, and prints times, sizes and ratios (fsdeploy / tool):
#
#   work                           anchor
#   pack, deflated                 zip -r -6
#   pack, stored (-0)              zip -r -0
#   install of the deflated pack   unzip -q -o of the zip -r -6 archive
#   install of the stored pack     tar -cf - | tar -xf -
#
# and the size of the deflated package against the zip -r -6 archive of the
# same tree (goal: at most 1.02).  With --before BIN (a directory holding an
# older fsdeploy) the older program packs and installs too, and its install
# times are compared with this one's.
#
#   bench/pack_bench.sh [--bin DIR] [--before DIR] [--runs N] [--tree DIR]
#
# --bin DIR     holds fsdeploy (default: build/example/bin, then build/default/bin)
# --before DIR  an older fsdeploy to compare installs with
# --runs N      runs of each work (default 3); the best counts
# --tree DIR    the tree (default /usr/include); it is copied first without
#               its symbolic links and special files, which fsdeploy skips
#
# Files go to $TMPDIR (default /dev/shm, so that the programs are measured
# rather than the disk).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=""
before=""
runs=3
tree=/usr/include
while (($#)); do
    case $1 in
        --bin) bin=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --tree) tree=$2; shift 2 ;;
        -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [[ -z $bin ]]; then
    for b in "$here/build/example/bin" "$here/build/default/bin"; do
        [[ -x $b/fsdeploy ]] && { bin=$b; break; }
    done
fi
fsdeploy=$(cd "$bin" && pwd)/fsdeploy
[[ -x $fsdeploy ]] || { echo "no fsdeploy in '$bin'" >&2; exit 1; }
[[ -z $before ]] || before=$(cd "$before" && pwd)/fsdeploy
for tool in zip unzip tar; do
    command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done

export TMPDIR=${TMPDIR:-/dev/shm}
work=$(mktemp -d "$TMPDIR/fsd-pack-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/wd"
cp -a "$tree" "$work/src/"
find "$work/src" \( -type l -o \! -type f \! -type d \) -delete
name=$(basename "$tree")
cd "$work/src"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# best_of NAME COMMAND...: runs COMMAND $runs times, each with a fresh empty
# $work/out (made outside the timing), and keeps the fastest wall time in
# milliseconds as best[NAME].
declare -A best
best_of() {
    local what=$1 t0 t1 ms
    shift
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out" "$work/wd"/*
        mkdir -p "$work/out"
        t0=$(now_ms)
        "$@" > /dev/null
        t1=$(now_ms)
        ms=$((t1 - t0))
        if [[ -z ${best[$what]:-} ]] || ((ms < best[$what])); then best[$what]=$ms; fi
    done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f", a / b }'; }

fsd() { "$fsdeploy" "$@" --working-dir "$work/wd" -q; }
old() { "$before" "$@" --working-dir "$work/wd" -q; }
pack() { "$fsdeploy" pack -q "$@"; }
old_pack() { "$before" pack -q "$@"; }
tar_copy() { tar -cf - "$name" | tar -xf - -C "$work/out"; }
# zip adds to an archive that exists: each run starts from none.
zip_new() { rm -f "${@: -2:1}"; zip "$@"; }

files=$(find "$name" -type f | wc -l)
dirs=$(find "$name" -type d | wc -l)
bytes=$(find "$name" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
echo "tree: $tree without links ($files files, $dirs directories, $bytes bytes), best of $runs, in $TMPDIR"

best_of pack_deflated pack "$work/p6.fsp" "$name"
best_of zip_6 zip_new -r -6 -q "$work/z6.zip" "$name"
best_of pack_stored pack -0 "$work/p0.fsp" "$name"
best_of zip_0 zip_new -r -0 -q "$work/z0.zip" "$name"

best_of install_deflated fsd install "$work/p6.fsp" "$work/out"
best_of unzip unzip -q -o "$work/z6.zip" -d "$work/out"
best_of install_stored fsd install "$work/p0.fsp" "$work/out"
best_of tar tar_copy

size() { stat -c %s "$1"; }
printf '\n%-28s %9s %9s %7s\n' work fsdeploy anchor ratio
row() { printf '%-28s %7sms %7sms %7s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
row "pack deflated / zip -r -6" "${best[pack_deflated]}" "${best[zip_6]}"
row "pack stored / zip -r -0" "${best[pack_stored]}" "${best[zip_0]}"
row "install deflated / unzip" "${best[install_deflated]}" "${best[unzip]}"
row "install stored / tar|tar" "${best[install_stored]}" "${best[tar]}"
printf '\n%-28s %11s %11s %7s\n' size fsdeploy zip ratio
printf '%-28s %11s %11s %7s\n' "deflated / zip -r -6" "$(size "$work/p6.fsp")" "$(size "$work/z6.zip")" \
    "$(ratio "$(size "$work/p6.fsp")" "$(size "$work/z6.zip")")"

if [[ -n $before ]]; then
    best_of old_pack_deflated old_pack "$work/o6.fsp" "$name"
    best_of old_pack_stored old_pack -0 "$work/o0.fsp" "$name"
    best_of old_install_deflated old install "$work/o6.fsp" "$work/out"
    best_of old_install_stored old install "$work/o0.fsp" "$work/out"
    printf '\n%-28s %9s %9s %7s\n' "this / before" this before ratio
    row "pack deflated" "${best[pack_deflated]}" "${best[old_pack_deflated]}"
    row "pack stored" "${best[pack_stored]}" "${best[old_pack_stored]}"
    row "install deflated" "${best[install_deflated]}" "${best[old_install_deflated]}"
    row "install stored" "${best[install_stored]}" "${best[old_install_stored]}"
fi
