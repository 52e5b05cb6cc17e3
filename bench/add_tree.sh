#!/usr/bin/env bash
# quilvar add-tree against zip -r -9 on one tree of small files, on one core, interleaved
# rounds, each run followed by sync; prints each program's median wall time.
#
#   add_tree.sh QUILVAR [FILES [ROUNDS [CORE]]]    (defaults: 20000 files, 5 rounds, core 0)
set -euo pipefail
quilvar=$(realpath "$1")
files=${2:-20000}
rounds=${3:-5}
core=${4:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 100 folders of files of 1 to 4 KB, text that deflate packs as it would source code.
python3 - "$files" <<'PY'
import os, random, sys
random.seed(7)
words = [("%x" % random.getrandbits(24)) for _ in range(500)]
count = int(sys.argv[1])
for i in range(count):
    folder = "tree/d%02d" % (i % 100)
    os.makedirs(folder, exist_ok=True)
    size = random.randint(1024, 4096)
    text = []
    while sum(map(len, text)) < size:
        text.append(random.choice(words) + (" " if random.random() < 0.9 else "\n"))
    open("%s/f%05d.txt" % (folder, i), "w").write("".join(text)[:size])
PY
sync

seconds() { # wall time of the command, then sync
  local start end
  start=$(date +%s.%N)
  taskset -c "$core" "$@" > /dev/null
  sync
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > quilvar.times
: > zip.times
for _ in $(seq "$rounds"); do
  rm -f q.zip z.zip
  seconds "$quilvar" add-tree q.zip tree --recurse -q >> quilvar.times
  seconds sh -c 'cd tree && zip -r -9 -q ../z.zip .' >> zip.times
done
[ "$(unzip -Z1 q.zip | sort)" = "$(unzip -Z1 z.zip | grep -v '/$' | sort)" ] || { echo "entries differ" >&2; exit 1; }
q=$(median < quilvar.times)
z=$(median < zip.times)
echo "files: $files, rounds: $rounds, core: $core"
echo "quilvar add-tree --recurse: ${q} s (median), sizes $(stat -c %s q.zip) bytes"
echo "zip -r -9:                  ${z} s (median), sizes $(stat -c %s z.zip) bytes"
echo "ratio: $(echo "scale=2; $q / $z" | bc)"
