#!/usr/bin/env bash
# Installs package archives with the file objects and unpacks the same
# archives with `unzip -o` into an empty directory, and prints the ratios
# install / unzip (goal: not above 1.0).  The cases: one 1 GiB file and the
# regular files of /usr/include, each from a stored and from a deflated
# archive (see bench/install_bench.cpp).
#
# Usage: bench/install_bench.sh [BUILD_DIR] [benchmark options...]
# The archives and outputs go to $TMPDIR (default /tmp); they need about
# 4 GiB.  The file system matters: on ext4, creating thousands of files
# right after deleting thousands costs both tools alike and adds noise;
# TMPDIR=/dev/shm measures the programs rather than the disk.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
bin=$build/bin/install_bench
if [[ ! -x $bin ]]; then
    echo "install_bench not built: cmake --build $build --target install_bench" >&2
    exit 1
fi
command -v unzip > /dev/null || { echo "unzip is needed" >&2; exit 1; }
exec "$bin" "$@"
