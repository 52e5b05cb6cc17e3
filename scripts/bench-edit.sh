#!/usr/bin/env bash
# Removing one entry from a 1 GB archive and from one of 65,535 entries: the tool's delete
# (Archive_Create, Archive_Remove, Archive_Close) against zip -d, 7z d and libzip's ziptool
# (bench/edit_bench.py says how it times them).
#
#   scripts/bench-edit.sh [--smoke]     in /dev/shm (tmpfs), sync costs nothing there
#   QUILVAR_BENCH_DIR=/var/tmp/qv scripts/bench-edit.sh --sync     on a disk, sync timed
#
# QUILVAR_BENCH_BUILD: build folder (default build/b-bench); other arguments go to the script.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILVAR_BENCH_BUILD:-$root/build/b-bench}
scratch=${QUILVAR_BENCH_DIR:-/dev/shm/quilvar-bench-edit}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DQUILVAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quilvar_tool >/dev/null
python3 "$root/bench/edit_bench.py" "$build/bin/quilvar" "$scratch" "$@"
