#!/usr/bin/env bash
# Builds the benchmarks and runs them all: the in-process ones (Google Benchmark, medians
# of 5 repetitions) and the whole-process comparisons with the plain minizip programs and
# the peers (medians of 5 interleaved rounds), then prints every target's ratio.
#
#   scripts/bench.sh            the full run (a few minutes; about 2 GB of scratch space)
#   scripts/bench.sh --smoke    tiny inputs, a few seconds: checks only that every program
#                               runs and gives the right result, nothing about time
#
# QUILVAR_BENCH_DIR: scratch folder for the generated data (default /tmp/quilvar-bench);
# data made there is kept for the next run. QUILVAR_BENCH_BUILD: build folder
# (default build/b-bench). QUILVAR_BENCH_BIG_MB: the big entry's size (default 1024).
set -euo pipefail

smoke=0
case "${1:-}" in
--smoke) smoke=1 ;;
"") ;;
*) echo "usage: $0 [--smoke]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILVAR_BENCH_BUILD:-$root/build/b-bench}
scratch=${QUILVAR_BENCH_DIR:-/tmp/quilvar-bench}
[ "$smoke" = 1 ] && scratch=$scratch/smoke
mkdir -p "$scratch"

for tool in unzip zip 7z bsdtar python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install -y unzip zip p7zip-full libarchive-tools python3 time)" >&2; exit 1; }
done

configure=(-G Ninja -DQUILVAR_BUILD_TESTS=OFF)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quilvar_bench plain_extract plain_add lib_add lib_add_tree lib_extract append_bench lib_list lib_cat quilvar_tool >/dev/null
bin=$build/bin

echo "# Machine"
echo "nproc: $(nproc)"
lscpu | grep -E '^(Model name|Architecture|CPU\(s\)|Thread|Core|Socket|CPU max MHz|L2|L3)' || true
echo

echo "# In-process (Google Benchmark)"
gbench_json=$scratch/gbench.json
if [ "$smoke" = 1 ]; then
    QUILVAR_BENCH_SMOKE=1 QUILVAR_BENCH_DIR=$scratch "$bin/quilvar_bench" --benchmark_out="$gbench_json" \
        --benchmark_out_format=json >"$scratch/gbench.log" 2>&1 || { cat "$scratch/gbench.log" >&2; exit 1; }
    echo "ran $(grep -c '"name"' "$gbench_json") benchmarks"
else
    QUILVAR_BENCH_DIR=$scratch "$bin/quilvar_bench" --benchmark_repetitions=5 --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
        --benchmark_out="$gbench_json" --benchmark_out_format=json 2>&1 | grep -v '_mean\|_stddev\|_cv'
fi

echo
echo "# Whole-process"
python3 "$root/bench/compare.py" "$bin" "$scratch" --gbench "$gbench_json" --report "$scratch/report.json" \
    $([ "$smoke" = 1 ] && echo --smoke)

echo
echo "# The Python package against zipfile (the same calls, rounds interleaved)"
if [ "$smoke" = 1 ]; then
    echo "(not in a smoke run: its data is of fixed size)"
else
    mkdir -p "$scratch/python"
    QUILVAR_LIBRARY=$bin/libquilvar.so PYTHONPATH=$root/bindings/python python3 "$root/bench/python_vs_zipfile.py" \
        --rounds 5 --work "$scratch/python"
fi

echo
echo "# Append costs (one AddMemory of 100 bytes into a grown archive; a loop of one-shot calls; one session)"
if [ "$smoke" = 1 ]; then
    "$bin/append_bench" grow "$scratch" 1
    "$bin/append_bench" loop "$scratch" 50
    "$bin/append_bench" session "$scratch" 50
else
    for mb in 1 100 1000; do "$bin/append_bench" grow "$scratch" "$mb"; done
    "$bin/append_bench" loop "$scratch" 4000
    "$bin/append_bench" session "$scratch" 4000
fi
