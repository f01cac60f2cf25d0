#!/usr/bin/env bash
# Compares our delta (build/*/bin/delta_bench) with bsdiff, xdelta3 -9 -S djw,
# zstd -19 --long=31 --patch-from and zstd -9 --patch-from on pairs of
# consecutive releases of real software, fetched from the package
# registries: delta size, build time, apply time and peak memory
# (/usr/bin/time -v), each apply checked to give the new file byte for byte.
#
#   bench/delta_bench.sh [BUILD_DIR]     (default build/default)
#
# Needs the Debian packages bsdiff, xdelta3, zstd and time (installed here
# when missing, for the bench only) and npm.  Files go to $TMPDIR (or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
ours=$build/bin/delta_bench
[ -x "$ours" ] || { echo "no $ours: build the project first" >&2; exit 2; }
for p in bsdiff xdelta3 zstd time; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
work=${TMPDIR:-/tmp}/fsd-delta-bench
mkdir -p "$work/fetch" "$work/run"

# ---------------------------------------------------------------- the pairs
fetch() {  # fetch KIND NAME@VERSION -> directory with the unpacked package
  local kind=$1 wanted=$2 dir="$work/fetch/${2//[\/@]/_}"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir.tmp"
    if [ "$kind" = npm ]; then
      (cd "$dir.tmp" && npm pack --silent "$wanted" >/dev/null && tar xzf ./*.tgz && rm ./*.tgz)
    else
      (cd "$dir.tmp" && apt-get download "${wanted%@*}=${wanted#*@}" >/dev/null 2>&1 &&
        dpkg-deb -x ./*.deb root && rm ./*.deb)
    fi
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}
# A whole package tree as one uncompressed tar, the same bytes every time.
tree_tar() {
  local dir=$1 out=$2
  [ -f "$out" ] || tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
    -C "$dir" -cf "$out" .
  echo "$out"
}
ssl_old=$(fetch deb libssl3@3.0.20-1~deb12u2)
ssl_new=$(fetch deb libssl3@3.0.22-1~deb12u2)
ts_old=$(fetch npm typescript@5.4.4)
ts_new=$(fetch npm typescript@5.4.5)
es_old=$(fetch npm @esbuild/linux-x64@0.20.1)
es_new=$(fetch npm @esbuild/linux-x64@0.20.2)
pairs=(
  "libcrypto.so.3 (Debian libssl3 3.0.20 -> 3.0.22)|$ssl_old/root/usr/lib/x86_64-linux-gnu/libcrypto.so.3|$ssl_new/root/usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "typescript.js (npm typescript 5.4.4 -> 5.4.5)|$ts_old/package/lib/typescript.js|$ts_new/package/lib/typescript.js"
  "esbuild executable (npm @esbuild/linux-x64 0.20.1 -> 0.20.2)|$es_old/package/bin/esbuild|$es_new/package/bin/esbuild"
  "typescript package tree as tar (5.4.4 -> 5.4.5)|$(tree_tar "$ts_old" "$work/fetch/ts-5.4.4.tar")|$(tree_tar "$ts_new" "$work/fetch/ts-5.4.5.tar")"
)

# ---------------------------------------------------------------- the tools
# The command of a tool: commands TOOL make|apply BASE NEW-OR-OUT DELTA
commands() {
  local tool=$1 what=$2 base=$3 file=$4 delta=$5
  case $tool/$what in
    ours/make) cmd=("$ours" make "$base" "$file" "$delta") ;;
    ours/apply) cmd=("$ours" apply "$base" "$file" "$delta") ;;
    bsdiff/make) cmd=(bsdiff "$base" "$file" "$delta") ;;
    bsdiff/apply) cmd=(bspatch "$base" "$file" "$delta") ;;
    xdelta/make) cmd=(xdelta3 -9 -S djw -e -f -s "$base" "$file" "$delta") ;;
    xdelta/apply) cmd=(xdelta3 -d -f -s "$base" "$delta" "$file") ;;
    zstd19/make) cmd=(zstd -q -f -19 --long=31 "--patch-from=$base" "$file" -o "$delta") ;;
    zstd19/apply) cmd=(zstd -q -d -f --long=31 "--patch-from=$base" "$delta" -o "$file") ;;
    zstd9/make) cmd=(zstd -q -f -9 "--patch-from=$base" "$file" -o "$delta") ;;
    zstd9/apply) cmd=(zstd -q -d -f --long=31 "--patch-from=$base" "$delta" -o "$file") ;;
  esac
}
tools=(ours bsdiff xdelta zstd19 zstd9)
label() {
  case $1 in
    ours) echo "ours" ;; bsdiff) echo "bsdiff" ;; xdelta) echo "xdelta3 -9 -S djw" ;;
    zstd19) echo "zstd -19 --long=31 --patch-from" ;; zstd9) echo "zstd -9 --patch-from" ;;
  esac
}

# Best wall time of `runs` runs of "${cmd[@]}" (seconds, as /usr/bin/time -v
# reports it) and its largest peak RSS (KB).
measure() {
  local runs=$1 best="" kb=0 s k
  inner=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -v -o "$work/run/time" "${cmd[@]}" >"$work/run/out" 2>"$work/run/err" ||
      { cat "$work/run/err" >&2; return 1; }
    # delta_bench apply reports the reconstruction's own time.
    s=$(awk '/^seconds / { print $2 }' "$work/run/out")
    if [ -n "$s" ] && { [ -z "$inner" ] || awk -v a="$s" -v b="$inner" 'BEGIN { exit !(a < b) }'; }; then
      inner=$s
    fi
    s=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); t = 0;
          for (j = 1; j <= n; j++) t = t * 60 + p[j]; print t }' "$work/run/time")
    k=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/run/time")
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    if [ "$k" -gt "$kb" ]; then kb=$k; fi
  done
  echo "$best $kb"
  echo "$inner" >"$work/run/inner"
}

runs=${RUNS:-3}
echo "# delta_bench: $(nproc) cores, best of $runs runs"
for pair in "${pairs[@]}"; do
  IFS='|' read -r name old new <<<"$pair"
  old_size=$(stat -c %s "$old")
  new_size=$(stat -c %s "$new")
  echo
  echo "## $name: base $old_size bytes, new $new_size bytes"
  echo
  echo "| tool | delta bytes | build s | build peak MB | apply s | apply MB/s of output | apply peak MB |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  declare -A size build
  for t in "${tools[@]}"; do
    delta=$work/run/$t.delta
    out=$work/run/$t.out
    rm -f "$delta" "$out"
    commands "$t" make "$old" "$new" "$delta"
    read -r bs bkb <<<"$(measure "$runs")"
    commands "$t" apply "$old" "$out" "$delta"
    measure "$runs" >"$work/run/measure"
    read -r as akb <"$work/run/measure"
    [ "$t" = ours ] && ours_inner=$(cat "$work/run/inner")
    cmp -s "$out" "$new" || { echo "$t: the applied delta differs from the new file" >&2; exit 1; }
    size[$t]=$(stat -c %s "$delta")
    build[$t]=$bs
    rate=$(awk -v b="$new_size" -v t="$as" 'BEGIN { if (t > 0) printf "%.0f", b / t / 1e6; else print "(too fast to time)" }')
    printf "| %s | %d | %.3f | %.0f | %.3f | %s | %.0f |\n" "$(label "$t")" "${size[$t]}" "$bs" \
      "$(awk -v k="$bkb" 'BEGIN { print k / 1024 }')" "$as" "$rate" \
      "$(awk -v k="$akb" 'BEGIN { print k / 1024 }')"
    if [ "$t" = ours ]; then ours_build_kb=$bkb; ours_apply=$as; fi
  done
  smallest=$(for t in bsdiff xdelta zstd19 zstd9; do echo "${size[$t]}"; done | sort -n | head -1)
  echo
  awk -v o="${size[ours]}" -v m="$smallest" -v ob="${build[ours]}" -v bb="${build[bsdiff]}" \
      -v kb="$ours_build_kb" -v input="$((old_size + new_size))" -v as="$ours_apply" \
      -v ns="$new_size" -v inner="$ours_inner" 'BEGIN {
    printf "- size: ours %d, smallest of the others %d: %s\n", o, m, (o <= m) ? "goal met" : "goal MISSED"
    printf "- build time: ours / bsdiff = %.2f (goal <= 0.30): %s\n", ob / bb, (ob / bb <= 0.30) ? "met" : "MISSED"
    rate = as > 0 ? ns / as / 1e6 : 1e9
    printf "- apply, whole process: %.0f MB/s of output (goal >= 500): %s\n", rate, (rate >= 500) ? "met" : "MISSED"
    inner_rate = inner > 0 ? ns / inner / 1e6 : 0
    printf "- apply, the reconstruction alone (%.4f s): %.0f MB/s of output (goal >= 500): %s\n", inner, inner_rate, (inner_rate >= 500) ? "met" : "MISSED"
    printf "- build memory: %.1f MB per MB of input (base + new)\n", kb / 1024 / (input / 1048576)
  }'
done
