#!/usr/bin/env bash
# Names every C and C++ file of the tree that clang-format 14 (.clang-format) would change,
# and fails when there is one. With --apply, formats them in place instead.
#
#   check-format.sh [--apply]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
apply=0
case ${1:-} in
  --apply) apply=1 ;;
  "") ;;
  *) echo "usage: check-format.sh [--apply]" >&2; exit 2 ;;
esac
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "check-format: clang-format is missing (scripts/install-deps.sh)" >&2; exit 1; }
# Another version lays the same file out differently.
"$format" --version | grep -q 'version 14\.' \
  || { echo "check-format: $("$format" --version) is not clang-format 14" >&2; exit 1; }

cd "$root"
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if [ "$apply" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 "$format" -i --style=file
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi
unformatted=0
for file in "${files[@]}"; do
  if ! "$format" --style=file "$file" | cmp -s - "$file"; then
    echo "$file"
    unformatted=$((unformatted + 1))
  fi
done
if [ "$unformatted" -gt 0 ]; then
  echo "check-format: $unformatted of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --apply)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format lays them out"
