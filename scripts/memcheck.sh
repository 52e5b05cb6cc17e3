#!/usr/bin/env bash
# Runs the native test programs under valgrind's memcheck; any memory error or any
# definitely or indirectly lost block fails the run.
# Usage: scripts/memcheck.sh BUILD_DIR   (a native build without sanitizers)
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
bin="$build/bin"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
if grep -q -- '-fsanitize' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "$build is a sanitizer build; valgrind needs a plain one" >&2
    exit 2
fi

programs=(frame_tests inspect_tests slots_tests write_tests extract_tests hostile_tests load_tests)
logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"

# The programs are independent: run as many at once as there are cores.
jobs=$(nproc)
pids=()
for program in "${programs[@]}"; do
    [[ -x "$bin/$program" ]] || { echo "missing $bin/$program (build it first)" >&2; exit 2; }
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
    (
        valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
            --show-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 \
            --log-file="$logs/$program.valgrind" \
            "$bin/$program" --gtest_brief=1 >"$logs/$program.out" 2>&1
        echo $? >"$logs/$program.rc"
    ) &
    pids+=($!)
done
wait "${pids[@]}" || true

failed=0
for program in "${programs[@]}"; do
    rc=$(cat "$logs/$program.rc" 2>/dev/null || echo missing)
    summary=$(grep -m1 'ERROR SUMMARY' "$logs/$program.valgrind" | sed 's/^==[0-9]*== //' || true)
    if [[ "$rc" == 0 ]]; then
        echo "ok      $program: $summary"
    else
        echo "FAILED  $program (exit $rc): $summary"
        echo "---- $logs/$program.valgrind"
        grep -v '^==[0-9]*== *$' "$logs/$program.valgrind" | tail -n 80
        echo "---- $logs/$program.out (tail)"
        tail -n 30 "$logs/$program.out"
        failed=1
    fi
done
exit $failed
