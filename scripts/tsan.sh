#!/usr/bin/env bash
# Builds build/tsan (everything under ThreadSanitizer) and runs the threads test: the
# exports that share no state, called from eight threads at once. Any race fails it.
# Usage: scripts/tsan.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILVAR_TSAN=ON -DQUILVAR_WERROR=ON >/dev/null
cmake --build "$build" --target threads_tests -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66" "$build/bin/threads_tests"
