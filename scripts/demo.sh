#!/usr/bin/env bash
# Builds the library and the quilvar tool, then runs the tool's main job on a sample tree it
# makes: add the tree to an archive, list it, extract it into a new folder and compare.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target quilvar_tool
quilvar=$PWD/build/native/bin/quilvar

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
mkdir -p sample/docs sample/data/nested
printf 'Quilvar sample tree\n' > sample/README.txt
for i in $(seq 1 40); do echo "chapter $i: $(printf 'words %.0s' $(seq 1 60))"; done > sample/docs/book.txt
seq 1 400000 > sample/data/numbers.csv
head -c 300000 /dev/urandom > sample/data/nested/noise.bin
: > sample/data/empty.log

echo "== quilvar add-tree sample.zip sample --recurse"
"$quilvar" add-tree sample.zip sample --recurse
echo "== quilvar list sample.zip"
"$quilvar" list sample.zip
echo "== quilvar extract sample.zip -d restored"
"$quilvar" extract sample.zip -d restored
echo "== comparing"
diff -r sample restored && echo "restored tree is identical to the sample tree"
