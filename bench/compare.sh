#!/usr/bin/env bash
# Installs and verifies packages with fsdeploy as a user would and compares
# each work with the tool a user would otherwise reach for, best of N runs
# each in one run of this script:
#
#   work                                   anchor                     goal
#   pack, deflated                         zip -r -6 -q of the tree    0.5
#     (and the package's size against the zip archive's              1.02)
#   pack, stored (-0)                      zip -r -0 -q of the tree    0.5
#   install of a deflated package          unzip -q -o of the package  0.8
#   install of a stored package            tar -cf - | tar -xf -       1.2
#   transactional install (deflated)       the direct install          1.3
#   verify                                 cksum of the installed files 1.0
#
# on two trees: /usr/include without its symbolic links (about 8,000 files)
# and one 1 GiB file.  The packages (fsdeploy pack) are built here first,
# then timed again against zip; every run writes into a fresh empty
# directory and a fresh package or archive, removed outside the timed part.
# Each time is the wall time of the fastest run, with its CPU time (user +
# system) beside it.
#
#   bench/compare.sh [--bin DIR] [--runs N] [--taskset CPUS] [--small] [--tree DIR]
#
# --bin DIR       holds fsdeploy (default: build/speed-rel/bin, then build/example/bin)
# --runs N        runs of each work (default 3); the best counts
# --taskset CPUS  runs everything on these CPUs (taskset -c CPUS), for
#                 example 0,1; running the script under taskset works too
# --small         a 64 MiB file in place of 1 GiB (a quick look)
# --tree DIR      the tree in place of /usr/include
#
# Files go to $TMPDIR (default /dev/shm, so that the programs are measured
# rather than the disk); they need about 3 GiB there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=""
runs=3
cpus=""
big_mib=1024
tree=/usr/include
while (($#)); do
    case $1 in
        --bin) bin=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --taskset) cpus=$2; shift 2 ;;
        --small) big_mib=64; shift ;;
        --tree) tree=$2; shift 2 ;;
        -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [[ -n $cpus ]]; then
    args=(--runs "$runs" --tree "$tree")
    [[ -n $bin ]] && args+=(--bin "$bin")
    ((big_mib == 64)) && args+=(--small)
    exec taskset -c "$cpus" "$0" "${args[@]}"
fi
if [[ -z $bin ]]; then
    for b in "$here/build/speed-rel/bin" "$here/build/example/bin"; do
        [[ -x $b/fsdeploy ]] && { bin=$b; break; }
    done
fi
fsdeploy=$bin/fsdeploy
[[ -x $fsdeploy ]] || { echo "no fsdeploy in '$bin' (build a Release build first)" >&2; exit 1; }
for tool in unzip zip tar cksum xargs; do
    command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done

export TMPDIR=${TMPDIR:-/dev/shm}
work=$(mktemp -d "$TMPDIR/fsd-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
wd=$work/wd
staging=$work/staging
mkdir -p "$wd" "$staging"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# CPU time (user + system) in ms of this shell's finished children, from
# the output of `times` in FILE (times must run in this shell itself, not
# in a command substitution's subshell).
cpu_ms() {
    tail -1 "$1" | awk 'function ms(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]*m/, "", t);
        sub(/s$/, "", t); return int((m * 60 + t) * 1000 + 0.5) }
        { print ms($1) + ms($2) }'
}
# best_of NAME COMMAND...: runs COMMAND $runs times, each into a fresh empty
# $out (made outside the timing unless $keep_out is set) and without the
# package or archive $timed, and records the fastest wall time in
# milliseconds as best[NAME], the CPU time of that run as cpu[NAME].
declare -A best cpu
keep_out=0
timed=$work/timed
best_of() {
    local name=$1 t0 t1 c0 c1 ms
    shift
    best[$name]=""
    for ((i = 0; i < runs; i++)); do
        if ((keep_out == 0)); then
            rm -rf "$out" "$wd" "$staging"
            mkdir -p "$out" "$wd" "$staging"
        fi
        rm -f "$timed".*
        sync
        times > "$work/times"
        t0=$(now_ms)
        "$@" > /dev/null
        t1=$(now_ms)
        times > "$work/times-after"
        c0=$(cpu_ms "$work/times")
        c1=$(cpu_ms "$work/times-after")
        ms=$((t1 - t0))
        if [[ -z ${best[$name]} ]] || ((ms < best[$name])); then
            best[$name]=$ms
            cpu[$name]=$((c1 - c0))
        fi
    done
}

pack_deflated() { "$fsdeploy" pack -q "$timed.fsp" "$1"; }
pack_stored() { "$fsdeploy" pack -q -0 "$timed.fsp" "$1"; }
zip_deflated() { (cd "$1" && zip -r -6 -q "$timed.zip" .); }
zip_stored() { (cd "$1" && zip -r -0 -q "$timed.zip" .); }
install_direct() { "$fsdeploy" install -q --working-dir "$wd" "$1" "$out"; }
install_staged() {
    "$fsdeploy" install -q --transactional --working-dir "$wd" --staging-dir "$staging" "$1" "$out"
}
unzip_into() { unzip -q -o "$1" -d "$out"; }
tar_copy() { tar -cf - -C "$1" . | tar -xf - -C "$out"; }
verify_crc() { "$fsdeploy" verify -q --working-dir "$wd" "$1" "$out"; }
cksum_all() { (cd "$out" && find . -type f -print0 | xargs -0 cksum); }

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

rows=()
# measure LABEL SOURCE_DIR: builds the packages of SOURCE_DIR and runs
# every work and its anchor.
measure() {
    local label=$1 src=$2
    local deflated=$work/$label.fsp stored=$work/$label-stored.fsp
    "$fsdeploy" pack -q "$deflated" "$src"
    "$fsdeploy" pack -q -0 "$stored" "$src"

    # The package and the archive of the last timed runs give the sizes.
    local package_size archive_size size_ratio
    best_of pack_deflated pack_deflated "$src"
    package_size=$(stat -c %s "$timed.fsp")
    best_of zip_deflated zip_deflated "$src"
    archive_size=$(stat -c %s "$timed.zip")
    size_ratio=$(awk -v a="$package_size" -v b="$archive_size" 'BEGIN { printf "%.3f", a / b }')
    best_of pack_stored pack_stored "$src"
    best_of zip_stored zip_stored "$src"

    best_of install_deflated install_direct "$deflated"
    best_of unzip_deflated unzip_into "$deflated"
    best_of install_stored install_direct "$stored"
    best_of unzip_stored unzip_into "$stored"
    best_of tar tar_copy "$src"
    best_of transactional install_staged "$deflated"
    # Verify and cksum read the tree that one install left.
    rm -rf "$out" "$wd" "$staging"
    mkdir -p "$out" "$wd" "$staging"
    install_direct "$deflated"
    keep_out=1
    best_of verify verify_crc "$deflated"
    best_of cksum cksum_all
    keep_out=0

    row() {  # work anchor goal
        rows+=("$(printf '%-10s %-32s %8s ms %8s  %-26s %8s ms %8s  %6s  %5s' "$label" "$1" \
            "${best[$2]}" "(${cpu[$2]})" "$3" "${best[$4]}" "(${cpu[$4]})" \
            "$(ratio "${best[$2]}" "${best[$4]}")" "$5")")
    }
    row "pack, deflated" pack_deflated "zip -r -6 -q" zip_deflated 0.5
    rows+=("$(printf '%-10s %-32s %8s %11s  %-26s %8s %11s  %6s  %5s' "$label" \
        "pack, deflated: package size" "" "" "zip -r -6 archive size" "" "" "$size_ratio" 1.02)")
    row "pack, stored" pack_stored "zip -r -0 -q" zip_stored 0.5
    row "install, deflated package" install_deflated "unzip -q -o" unzip_deflated 0.8
    row "install, stored package" install_stored "tar -cf - | tar -xf -" tar 1.2
    row "install, stored package" install_stored "unzip -q -o (stored)" unzip_stored -
    row "transactional, deflated" transactional "direct install" install_deflated 1.3
    row "transactional, deflated" transactional "unzip -q -o" unzip_deflated -
    row "verify" verify "cksum of the files" cksum 1.0
}

# The tree without its symbolic links, which the tools treat differently.
mkdir -p "$work/tree"
cp -a "$tree" "$work/tree/"
find "$work/tree" -type l -delete
files=$(find "$work/tree" -type f | wc -l)
size=$(du -sm "$work/tree" | cut -f1)
measure tree "$work/tree"
rm -rf "$work/tree" "$work"/tree*.fsp

# One big file of ordinary binary content: the libraries of this machine,
# repeated until it is large enough.
mkdir -p "$work/big"
{ find /usr/lib -type f -name '*.so*' -size +64k 2> /dev/null | sort | head -400 |
    xargs cat 2> /dev/null | head -c $((big_mib << 20)) > "$work/big/part"; } || true
while (($(stat -c %s "$work/big/part") < (big_mib << 20))); do
    { cat "$work/big/part" "$work/big/part" | head -c $((big_mib << 20)) > "$work/big/next"; } || true
    mv "$work/big/next" "$work/big/part"
done
mv "$work/big/part" "$work/big/big.bin"
measure big "$work/big"

echo "fsdeploy: $fsdeploy"
echo "machine: $(nproc) CPUs ($(taskset -pc $$ | sed 's/.*: //') used), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "tree: $tree without links, $files files, $size MiB; big: one file of $big_mib MiB; TMPDIR=$TMPDIR; best of $runs"
printf '%-10s %-32s %11s %8s  %-26s %11s %8s  %6s  %5s\n' case work time "(CPU)" anchor time "(CPU)" \
    ratio goal
printf '%s\n' "${rows[@]}"
echo "verify checks each file's contents against its CRC-32: packages made by fsdeploy pack"
echo "carry verify_crc (and compute_crc, checked at install)."
