#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz, replays the kept regression inputs, then runs
# each target for SECONDS_PER_TARGET seconds (default 60). Fails when a target finds a
# crash, a leak, a timeout or runs out of memory; what it found is left in
# build/fuzz/artifacts/<target>/. A longer local run: the same command with a bigger number.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail

seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS_PER_TARGET]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
targets=(inspect archive_walk extract_memory extract_files unpack_memory)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILVAR_FUZZ=ON -DQUILVAR_BUILD_TESTS=OFF -DQUILVAR_WERROR=ON >/dev/null
cmake --build "$build" --target quilvar_fuzzers -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets' scratch folders, where extract_files writes what it extracts: in memory where
# the machine has a tmpfs, so that the disk does not set the pace of the run.
if [[ -d /dev/shm && -w /dev/shm ]]; then
    export TMPDIR=$(mktemp -d /dev/shm/quilvar-fuzz.XXXXXX)
    trap 'rm -rf "$TMPDIR"' EXIT
else
    export TMPDIR="$build/tmp"
    rm -rf "$TMPDIR"
    mkdir -p "$TMPDIR"
fi

seeds="$build/seeds"
"$build/bin/quilvar_fuzz_seeds" "$seeds"
seeds_of() { [[ "$1" == unpack_memory ]] && echo "$seeds/streams" || echo "$seeds/archives"; }

flags=(-timeout=10 -rss_limit_mb=2048)
failed=()

# Every input that once failed runs first, once each.
for target in "${targets[@]}"; do
    dir="$root/fuzz/regressions/$target"
    compgen -G "$dir/*" >/dev/null || continue
    echo "== $target: replaying $(ls "$dir" | wc -l) regression inputs"
    if ! "$build/bin/fuzz_$target" "${flags[@]}" "$dir"/* >"$build/$target-regressions.log" 2>&1; then
        tail -n 40 "$build/$target-regressions.log"
        failed+=("$target (regression)")
    fi
done

# Half the cores are enough for libFuzzer's worker; the targets run one after another so
# that the whole run takes about SECONDS_PER_TARGET times their number.
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    log="$build/$target.log"
    echo "== $target: fuzzing for ${seconds}s"
    status=0
    "$build/bin/fuzz_$target" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$(seeds_of "$target")" >"$log" 2>&1 || status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
    if [[ $status -ne 0 ]]; then
        echo "   FAILED (exit $status) after $runs runs; input kept in $artifacts"
        grep -m1 -E 'ERROR: |==ERROR|SUMMARY|check failed|written outside' "$log" || true
        tail -n 60 "$log"
        failed+=("$target")
    else
        echo "   ok: $runs runs ($rate a second), $coverage, corpus $(ls "$corpus" | wc -l) inputs"
    fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
    echo "fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzzing found nothing"
