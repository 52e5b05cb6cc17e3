#!/usr/bin/env bash
# Builds the three configurations (native, native under the sanitizers, Win32) and runs
# every test of each, then the layout check (clang-format) and the checks that need builds
# of their own: valgrind over the
# native tests, ThreadSanitizer, the fuzzers for a bounded time (QUILVAR_FUZZ_SECONDS per
# target, default 40), a smoke run of the benchmarks and the Debian packages installed into
# a fresh root. Fails when anything fails. Needs what scripts/install-deps.sh installs.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
presets=(native asan win32)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null || { echo "test-all: configuring $preset failed" >&2; exit 1; }
  cmake --build --preset "$preset" -j "$jobs" || { echo "test-all: building $preset failed" >&2; exit 1; }
done

passed=0 failed=0
for preset in "${presets[@]}"; do
  echo "== tests: $preset"
  log=$(mktemp)
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "test-all: no test summary from $preset" >&2
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

# The checks with builds of their own: each counts as one test.
fuzz_seconds=${QUILVAR_FUZZ_SECONDS:-40}
checks=(
  "format:bash scripts/check-format.sh"
  "memcheck:bash scripts/memcheck.sh build/native"
  "threads:bash scripts/tsan.sh"
  "fuzz:bash scripts/fuzz.sh $fuzz_seconds"
  "benchmarks:bash scripts/bench.sh --smoke"
  "packages:bash scripts/check-deb.sh"
)
for check in "${checks[@]}"; do
  name=${check%%:*}
  echo "== check: $name"
  if bash -c "${check#*:}"; then
    passed=$((passed + 1))
  else
    echo "test-all: the $name check failed" >&2
    failed=$((failed + 1))
  fi
done

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
