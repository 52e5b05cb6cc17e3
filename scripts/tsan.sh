#!/usr/bin/env bash
# Builds build/tsan (everything under ThreadSanitizer) and runs the threads test: the
# exports that share no state, called from eight threads at once, and the held archives'
# tests on threads; then the tool's
# extraction on eight threads, its progress bar drawn on a terminal. Any race fails it.
# Usage: scripts/tsan.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILVAR_TSAN=ON -DQUILVAR_WERROR=ON >/dev/null
cmake --build "$build" --target threads_tests held_tests quilvar_tool -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"
"$build/bin/threads_tests"
# Held archives read, committed, dropped and written in turns from several threads.
"$build/bin/held_tests" --gtest_filter='HeldArchives.*Thread*:HeldArchives.ADropWhileOthersRead'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/many.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(200):
        z.writestr("d%d/f%03d.txt" % (i % 7, i), ("%d\n" % i) * (i * 997))
    z.writestr("../refused.txt", "a failure, told from the main thread")
PY
# A pty, so that the workers' callbacks draw the bar; the tool's status is 1 (one refused entry).
script -qfec "$build/bin/quilvar extract $work/many.zip -d $work/out -j 8" /dev/null > "$work/tool.out" 2>&1 || true
if grep -q "ThreadSanitizer" "$work/tool.out" || ! grep -q "1 of 201 entries failed" "$work/tool.out"; then
  cat "$work/tool.out"
  exit 1
fi
echo "tsan: quilvar extract -j 8 ran without a race"
