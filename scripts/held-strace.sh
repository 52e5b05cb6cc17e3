#!/usr/bin/env bash
# Runs held_tests' HeldWriters.TouchNoFileSystem under strace, with TMPDIR unwritable and the
# current folder read-only (/proc takes no file, even for root), and fails when between its
# two markers any call makes, renames, links or removes anything, or opens anything but the
# content files for reading.
# Usage: scripts/held-strace.sh HELD_TESTS
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 HELD_TESTS" >&2; exit 2; }
tests=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/held-content/deeper"
echo -n "from a file" > "$work/held-content/c.txt"
echo -n "deeper" > "$work/held-content/deeper/d.txt"

(cd /proc && TMPDIR=/proc QUILVAR_HELD_CONTENT="$work/held-content" \
    strace -f -qq -o "$work/trace" \
    -e trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,link,linkat,symlink,symlinkat,truncate,ftruncate,newfstatat,statx,stat,lstat \
    "$tests" --gtest_filter=HeldWriters.TouchNoFileSystem) > "$work/out" 2>&1 || {
    cat "$work/out"
    exit 1
}
grep -q "quilvar-held-strace-begin" "$work/trace" && grep -q "quilvar-held-strace-end" "$work/trace" || {
    echo "the markers are not in the trace" >&2
    exit 1
}
# Not even a look at a held name.
if sed -n '/quilvar-held-strace-begin/,/quilvar-held-strace-end/p' "$work/trace" | grep -F '"?held:'; then
    echo "a held name reached the file system" >&2
    exit 1
fi
# The calls between the markers, without the stat calls that only look.
sed -n '/quilvar-held-strace-begin/,/quilvar-held-strace-end/p' "$work/trace" |
    grep -v -E '(newfstatat|statx|stat|lstat)\(' > "$work/between" || true
bad=$(grep -v -E '^[0-9]+ +(open|openat)\([^"]*"'"$work"'/held-content[^"]*", O_RDONLY' "$work/between" |
    grep -v -E '^[0-9]+ +ftruncate\(' || true)
# minizip never truncates a held archive through the system: ftruncate is left in the list
# above only so that a file written by mistake shows; any call left here is a fault.
if [[ -n "$bad" ]]; then
    echo "writers on held names reached the file system:" >&2
    echo "$bad" >&2
    exit 1
fi
echo "held-strace: $(wc -l < "$work/between") calls between the markers, each a read of a content file"
