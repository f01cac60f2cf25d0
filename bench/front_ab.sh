#!/bin/bash
# front_ab.sh: two fsdeploy builds, A and B, on the same package, run in
# turns (A then B, then B then A, ...) so that a loaded machine slows both
# alike; prints the best and the median wall and CPU (user + sys) time of
# each.
#
#   bench/front_ab.sh [--rounds N] [--cpus LIST] A/bin/fsdeploy B/bin/fsdeploy \
#       install|transactional|verify PACKAGE
#
# install and transactional install PACKAGE into a fresh target and working
# directory each run; verify verifies one install that A made.  --cpus runs
# every command under taskset -c LIST.  The scratch space is below
# ${TMPDIR:-/tmp} (use /dev/shm to leave the disk out).
set -euo pipefail

rounds=7
cpus=""
while (($# > 0)); do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        *) break ;;
    esac
done
if (($# != 4)); then
    sed -n '2,13p' "$0" >&2
    exit 2
fi
a=$1 b=$2 mode=$3 package=$4
case "$mode" in install | transactional | verify) ;; *) echo "unknown mode $mode" >&2; exit 2 ;; esac
command -v /usr/bin/time > /dev/null || { echo "needs /usr/bin/time" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/front_ab.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
pin=()
[[ -n "$cpus" ]] && pin=(taskset -c "$cpus")

# One timed run of `bin`: appends "wall user sys" to `log`.
run_one() {
    local bin=$1 log=$2 dir
    if [[ "$mode" == verify ]]; then
        dir="$scratch/verified"
        "${pin[@]}" /usr/bin/time -a -o "$log" -f "%e %U %S" \
            "$bin" verify -q --working-dir "$dir/wd" "$package" "$dir/out" > /dev/null || true
        return
    fi
    dir="$scratch/run"
    rm -rf "$dir"
    mkdir -p "$dir/wd" "$dir/out" "$dir/staging"
    local extra=()
    [[ "$mode" == transactional ]] && extra=(--transactional --staging-dir "$dir/staging")
    "${pin[@]}" /usr/bin/time -a -o "$log" -f "%e %U %S" \
        "$bin" install -q "${extra[@]}" --working-dir "$dir/wd" "$package" "$dir/out" > /dev/null
    rm -rf "$dir"
}

if [[ "$mode" == verify ]]; then
    mkdir -p "$scratch/verified/wd" "$scratch/verified/out"
    "$a" install -q --working-dir "$scratch/verified/wd" "$package" "$scratch/verified/out" > /dev/null
fi
: > "$scratch/a.log"
: > "$scratch/b.log"
for ((i = 0; i < rounds; ++i)); do
    if ((i % 2 == 0)); then
        run_one "$a" "$scratch/a.log"
        run_one "$b" "$scratch/b.log"
    else
        run_one "$b" "$scratch/b.log"
        run_one "$a" "$scratch/a.log"
    fi
done

summary() {
    local name=$1 log=$2
    awk -v name="$name" '
        { wall[NR] = $1; cpu[NR] = $2 + $3 }
        END {
            n = NR
            for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) {
                if (wall[j] < wall[i]) { t = wall[i]; wall[i] = wall[j]; wall[j] = t }
                if (cpu[j] < cpu[i]) { t = cpu[i]; cpu[i] = cpu[j]; cpu[j] = t }
            }
            m = int((n + 1) / 2)
            printf "%s  wall best %.3f median %.3f  cpu best %.3f median %.3f  (%d runs)\n",
                   name, wall[1], wall[m], cpu[1], cpu[m], n
        }' "$log"
}
echo "$mode of $package${cpus:+ on cpus $cpus}"
summary A "$scratch/a.log"
summary B "$scratch/b.log"
