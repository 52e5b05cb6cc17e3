#!/usr/bin/env bash
# The quilvar tool, run as a user runs it, on real trees and on archives made by Info-ZIP's
# zip and Python's zipfile.
#
#   tool_test.sh COMMAND...     COMMAND runs the tool (e.g. build/native/bin/quilvar, or
#                               scripts/wine-run.sh build/win32/bin/quilvar.exe)
set -uo pipefail

[ "$#" -gt 0 ] || { echo "usage: tool_test.sh COMMAND..." >&2; exit 2; }
quilvar=()
for word in "$@"; do  # the tests run in a folder of their own
  if [ -e "$word" ]; then quilvar+=("$(cd "$(dirname "$word")" && pwd)/$(basename "$word")"); else quilvar+=("$word"); fi
done
case "${quilvar[*]}" in *.exe*) windows=1 ;; *) windows=0 ;; esac
# The separator the tool prints between folders, as a grep pattern: its system's own.
if [ "$windows" = 1 ]; then S='\\'; else S='/'; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 777 "$work"  # the Win32 tool runs as the unprivileged test user
cd "$work" || exit 1

passed=0 failed=0
current=""
fail() {
  echo "FAILED: $current: $*"
  [ "$current_failed" = 1 ] || failed=$((failed + 1))
  current_failed=1
}
begin() { current=$1; current_failed=0; rm -rf "$work"/case; mkdir -p "$work"/case; chmod 777 "$work"/case; cd "$work"/case; }
end() { [ "$current_failed" = 0 ] && passed=$((passed + 1)); cd "$work"; }

# Runs the tool; its output in $out, its exit status in $status.
q() { out=$("${quilvar[@]}" "$@" 2>&1 | tr -d '\r'); status=${PIPESTATUS[0]}; }
expect_status() { [ "$status" = "$1" ] || fail "exit status $status, not $1, for: ${*:2} -- $out"; }
expect_out() { grep -q -- "$1" <<<"$out" || fail "output lacks '$1': $out"; }
expect_no_out() { ! grep -q -- "$1" <<<"$out" || fail "output has '$1': $out"; }
tree() {
  mkdir -p tree/sub/deeper
  echo "alpha" > tree/a.txt
  seq 1 30000 > tree/sub/numbers.txt
  : > tree/sub/empty.log
  printf 'x%.0s' $(seq 1 500) > tree/sub/deeper/x.bin
  chmod -R a+rwX tree
}
peers() { [ "$windows" = 0 ] || command -v unzip >/dev/null; }

begin "help and usage errors"
q --help; expect_status 0; expect_out "add-tree ARCHIVE DIR"
q extract --help; expect_status 0; expect_out "Names that would lead outside DEST are refused"
q frobnicate; expect_status 2; expect_out "unknown subcommand"
q list a.zip --bogus; expect_status 2; expect_out "unknown option --bogus"
q add; expect_status 2
q add-tree a.zip; expect_status 2
q unpack; expect_status 2
end

begin "add-tree, list, extract and compare"
tree
q add-tree t.zip tree --recurse; expect_status 0; expect_out "added 4 entries"
q list t.zip; expect_status 0; expect_out "sub${S}numbers.txt"; expect_out '4 entries'; expect_out 'deflate'
q extract t.zip -d out; expect_status 0
diff -r tree out >/dev/null || fail "extracted tree differs"
[ "$windows" = 1 ] || unzip -tq t.zip >/dev/null || fail "unzip -t rejects the archive"
end

begin "add-tree modes and patterns"
tree
q add-tree flat.zip tree --pattern '*.txt' --recurse --paths none; expect_status 0
q list flat.zip --json; expect_out '"name": "numbers.txt"'; expect_no_out 'x.bin'; expect_no_out 'sub\\\\'; expect_no_out 'sub/'
q add-tree dirs.zip tree --recurse-dirs; expect_status 0
q list dirs.zip; expect_out "sub${S}deeper${S}"; expect_out 'D----'
q add-tree top.zip tree; expect_status 0; expect_out "added 1 entries"
q add-tree none.zip tree --pattern '*.nothing'; expect_status 1; expect_out "nothing matches"
q add-tree bad.zip missing-dir; expect_status 1; expect_out "missing-dir: no such directory"
q add-tree bad.zip tree --paths sideways; expect_status 2
end

begin "add-tree -v names each file as zip -r names it; nothing per file without it"
tree
q add-tree v.zip tree --recurse -v; expect_status 0; expect_out "added 4 entries"
ours=$(sed -n 's/^  adding: //p' <<<"$out" | tr '\\' '/' | sort)
if command -v zip >/dev/null; then
  theirs=$(cd tree && zip -r -9 ../z.zip . | sed -n 's/^  adding: \(.*[^/]\) ([a-z]* [0-9]*%)$/\1/p' | sort)
  [ -n "$theirs" ] && [ "$ours" = "$theirs" ] || fail "adding: lines differ from zip -r's: '$ours' against '$theirs'"
fi
listed=$("${quilvar[@]}" list v.zip --json | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' | sed 's/\\\\/\//g' | sort)
[ "$ours" = "$listed" ] || fail "adding: lines '$ours' are not the entries '$listed'"
for args in "" "-q" "--paced" "--paced -q -v"; do
  rm -f n.zip; q add-tree n.zip tree --recurse $args; expect_status 0
  expect_no_out "adding:"
  [ "$args" = "-q" ] || [ "$args" = "--paced -q -v" ] || expect_out "added 4 entries"
done
q add p.zip tree/a.txt --paced; expect_status 0; expect_out "adding: tree/a.txt"
end

begin "-x leaves out, list and cat select by glob, as zip and unzip do"
tree
names() { "${quilvar[@]}" list "$@" --json | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' | sed 's/\\\\/\//g' | sort; }
peer_names() { unzip -Z1 "$@" | grep -v '/$' | sort; }
q add-tree x.zip tree --recurse -x '*.log' -x 'sub/deeper/*'; expect_status 0; expect_out "added 2 entries"
[ "$(names x.zip | tr '\n' ' ')" = "a.txt sub/numbers.txt " ] || fail "add-tree -x kept $(names x.zip)"
q add-tree t.zip tree --recurse; expect_status 0
q add-tree d.zip tree --dos-pattern '*.txt' -x '*.log'; expect_status 2
q list t.zip 'sub/*' -x '*.bin'; expect_status 0; expect_out "2 entries"
[ "$(names t.zip 'sub/*' -x '*.bin' | tr '\n' ' ')" = "sub/empty.log sub/numbers.txt " ] || fail "list selected $(names t.zip 'sub/*' -x '*.bin')"
q list t.zip a.txt nothing; expect_status 11; expect_out "nothing: no entry matches it"; expect_out "1 entries"
q extract t.zip -d o -x '*.txt'; expect_status 0
[ "$(cd o && find . -type f | sort | tr '\n' ' ')" = "./sub/deeper/x.bin ./sub/empty.log " ] || fail "extract -x left $(cd o && find . -type f)"
"${quilvar[@]}" cat t.zip 'sub/*.txt' a.txt > cat.out 2>/dev/null || fail "cat of two members failed"
q cat t.zip a.txt nothing; expect_status 11; expect_out "nothing: no such entry"; expect_no_out "alpha"
if peers; then
  (cd tree && zip -r -q ../zx.zip . -x '*.log' -x 'sub/deeper/*')
  [ "$(names x.zip)" = "$(peer_names zx.zip)" ] || fail "add-tree -x took $(names x.zip), zip -x $(peer_names zx.zip)"
  [ "$(names t.zip 'sub/*' -x '*.bin')" = "$(peer_names t.zip 'sub/*' -x '*.bin')" ] || fail "list differs from unzip -Z1"
  unzip -q t.zip -d u -x '*.txt' && diff -r o u >/dev/null || fail "extract -x differs from unzip -x"
  unzip -p t.zip 'sub/*.txt' a.txt > peer.out; cmp -s cat.out peer.out || fail "cat differs from unzip -p (archive order)"
  for args in "cat t.zip a.txt nothing:-p t.zip a.txt nothing" "list t.zip nothing:-l t.zip nothing" \
              "extract t.zip nothing -d n:-q t.zip nothing -d n"; do
    q ${args%%:*}; unzip ${args#*:} > /dev/null 2>&1; peer=$?
    [ "$status" = "$peer" ] || fail "${args%%:*}: exit status $status, unzip's $peer"
  done
fi
end

begin "list -1 and -v give what unzip -Z1, zipinfo and unzip -v give; short options run together; -V"
tree
if command -v zip >/dev/null; then
  cp -r tree modes; chmod 755 modes/a.txt; chmod 600 modes/sub/numbers.txt
  (cd modes && zip -r -q ../z.zip .)
  q list z.zip -1; expect_status 0
  [ "$(tr '\\' '/' <<<"$out")" = "$(unzip -Z1 z.zip)" ] || fail "list -1: '$out' against unzip -Z1 '$(unzip -Z1 z.zip)'"
  q list z.zip -1 'sub/*' -x '*.bin'; expect_status 0
  [ "$(tr '\\' '/' <<<"$out")" = "$(unzip -Z1 z.zip 'sub/*' -x '*.bin')" ] || fail "list -1 with members: '$out'"
  q list z.zip --long; expect_status 0; expect_out "CRC-32"; expect_out " deflate "
  modes=$(grep -E '^[-dl][-rwxsStT]{9} ' <<<"$out" | awk '{ print $1, $NF }' | tr '\\' '/' | sort)
  theirs=$(unzip -Z z.zip | grep -E '^[-dl][-rwxsStT]{9} ' | awk '{ print $1, $NF }' | sort)
  [ -n "$modes" ] && [ "$modes" = "$theirs" ] || fail "list --long modes '$modes', zipinfo's '$theirs'"
  grep -q -- "-rwxr-xr-x .* a.txt" <<<"$out" && grep -q -- "-rw------- .*numbers.txt" <<<"$out" || fail "modes 755, 600 not shown: $out"
  q list z.zip -v; crcs=$(grep -E '^[-dl][-rwxsStT]{9} ' <<<"$out" | awk '{ print $8, $NF }' | tr '\\' '/' | sort)
  theirs=$(unzip -v z.zip | grep -E ' [0-9a-f]{8} ' | awk '{ print $7, $8 }' | sort)
  [ "$crcs" = "$theirs" ] || fail "list -v CRCs '$crcs', unzip -v's '$theirs'"
fi
q add-tree t.zip tree --recurse; expect_status 0
q list t.zip --long; expect_status 0; expect_out "4 entries"
for args in "-qo -d o" "-qo -d o" "-q -j1 -d j" "-q -j 1 -d k" "-qn -d o"; do
  q extract t.zip $args; expect_status 0 "extract $args"; expect_no_out "extracting"
done
q extract t.zip -qz -d o; expect_status 2; expect_out "unknown option -qz"
q test t.zip -qPsecret; expect_status 2; expect_out "a password on the command line is refused"; expect_no_out "secret"
q -V; expect_status 0; expect_out "^quilvar .* (library "; version=$out
q version; expect_status 0; [ "$out" = "$version" ] || fail "version and -V differ: '$out', '$version'"
end

begin "- as the archive: standard input to read, standard output to make one, as zip - and bsdtar -f - do"
tree
run() { "${quilvar[@]}" "$@" 2> err.out; }
run add-tree - tree --recurse > s.zip; status=$?; out=$(tr -d '\r' < err.out)
expect_status 0 "add-tree - tree"; expect_out "added 4 entries to standard output"
q list s.zip -1; names=$(tr '\\' '/' <<<"$out" | sort)
[ "$names" = "$(printf 'a.txt\nsub/deeper/x.bin\nsub/empty.log\nsub/numbers.txt')" ] || fail "add-tree - made '$names'"
if peers; then
  unzip -tq s.zip > /dev/null || fail "unzip -t rejects the archive made on standard output"
  (cd tree && zip -r -q - .) > z.zip
  [ "$names" = "$(unzip -Z1 z.zip | grep -v '/$' | sort)" ] || fail "add-tree - and zip -r - differ"
fi
# The library's own walk (AddFiles) writes to standard output too.
run add-tree - tree --dos-pattern '*.txt' --recurse > d.zip; status=$?; expect_status 0 "add-tree - --dos-pattern"
q list d.zip -1; [ "$(tr '\\' '/' <<<"$out" | sort | tr '\n' ' ')" = "a.txt sub/numbers.txt " ] || fail "add-tree - --dos-pattern made: $out"
# What add prints goes to standard error, as zip's "adding:" lines do: the archive is alone.
run add - tree/a.txt tree/sub/numbers.txt > a.zip; status=$?; out=$(tr -d '\r' < err.out)
expect_status 0 "add - FILE"; expect_out "adding: tree/a.txt"
q list a.zip -1; [ "$(tr '\\' '/' <<<"$out" | tr '\n' ' ')" = "tree/a.txt tree/sub/numbers.txt " ] || fail "add - made: $out"
# Every reading command takes the archive from a pipe.
out=$(cat s.zip | "${quilvar[@]}" list -1 - 2>&1 | tr -d '\r'); [ "$(tr '\\' '/' <<<"$out" | sort)" = "$names" ] || fail "list - gave '$out'"
[ "$windows" = 1 ] || [ "$(bsdtar -tf - < s.zip | sort)" = "$names" ] || fail "bsdtar -tf - reads other names"
out=$(cat s.zip | "${quilvar[@]}" test - 2>&1 | tr -d '\r'); expect_out "No errors in standard input (4 entries)"
[ "$(cat s.zip | "${quilvar[@]}" cat - a.txt 2>/dev/null)" = alpha ] || fail "cat - a.txt"
cat s.zip | "${quilvar[@]}" extract - -d piped > /dev/null 2>&1 || fail "extract - failed"
diff -r tree piped > /dev/null || fail "extract - unpacked another tree"
[ "$(cat s.zip | "${quilvar[@]}" info - 2>/dev/null | head -1)" = "entries: 4" ] || fail "info - miscounted"
out=$(echo "no archive" | "${quilvar[@]}" list - 2>&1 | tr -d '\r'); expect_out "standard input: not a ZIP archive"
# -@: the names to add, one a line (CRLF too), empty lines skipped; with - the archive still goes out.
printf 'tree/a.txt\r\n\ntree/sub/empty.log\n' | "${quilvar[@]}" add names.zip -@ > /dev/null 2>&1 || fail "add -@ failed"
q list names.zip -1; [ "$(tr '\\' '/' <<<"$out" | tr '\n' ' ')" = "tree/a.txt tree/sub/empty.log " ] || fail "add -@ added: $out"
printf 'tree/a.txt\n' | "${quilvar[@]}" add - -@ > at.zip 2>/dev/null || fail "add - -@ failed"
q list at.zip -1; [ "$(tr '\\' '/' <<<"$out")" = "tree/a.txt" ] || fail "add - -@ added: $out"
if peers; then
  printf 'tree/a.txt\r\n\ntree/sub/empty.log\n' | zip -q -@ znames.zip
  q list names.zip -1; [ "$(tr '\\' '/' <<<"$out")" = "$(unzip -Z1 znames.zip)" ] || fail "add -@ and zip -@ differ"
fi
# A failed add writes nothing to standard output, as zip - with a missing name.
run add - tree/missing.txt > none.zip; status=$?; expect_status 1 "add - MISSING"
[ ! -s none.zip ] || fail "a failed add - wrote $(wc -c < none.zip) bytes"
# Refused before anything is read: what changes an archive in place.
while IFS='|' read -r args message; do
  eval "q $args < s.zip"; expect_status 2 "$args"; expect_out "$message"
done <<'TABLE'
comment - 'new text'|cannot be changed
comment - -|cannot be changed
delete - a.txt|cannot be changed
rename - a.txt b.txt|cannot be changed
TABLE
# Past 64 MiB the archive goes through a temporary file, both ways, and the file goes.
mkdir scratch; chmod 777 scratch; truncate -s 70M zeros.bin; chmod a+r zeros.bin
{
  TMPDIR=$PWD/scratch "${quilvar[@]}" add --store - zeros.bin tree/a.txt > big.zip 2>/dev/null || fail "add - of 70 MB failed"
  out=$(cat big.zip | TMPDIR=$PWD/scratch "${quilvar[@]}" list -1 - 2>&1); [ "$(echo $out | tr '\\' /)" = "zeros.bin tree/a.txt" ] || fail "list - of 70 MB: $out"
  cat big.zip | TMPDIR=$PWD/scratch "${quilvar[@]}" cat - zeros.bin | cmp -s - zeros.bin || fail "cat - of 70 MB differs"
  # (wine takes its temporary folder from the prefix, not from TMPDIR)
  [ "$windows" = 1 ] || [ -z "$(ls -A scratch)" ] || fail "a temporary file stayed: $(ls -A scratch)"
  rm -f zeros.bin big.zip
}
if [ "$windows" = 0 ] && command -v script >/dev/null; then
  # A terminal is no archive: neither read from nor written to, as zip refuses one.
  script -qfec "${quilvar[*]} add - tree/a.txt" /dev/null > tty.out 2>&1
  grep -q "standard output is a terminal" tty.out || fail "add - wrote to a terminal: $(cat tty.out)"
  script -qfec "${quilvar[*]} list -" /dev/null < /dev/null > tty.out 2>&1
  grep -q "standard input is a terminal" tty.out || fail "list - read a terminal: $(cat tty.out)"
fi
end

begin "add files, append, and refuse what isn't there"
tree
q add a.zip tree/a.txt tree/sub/numbers.txt; expect_status 0; expect_out "adding: tree/a.txt"
q add a.zip tree/sub/empty.log --flat; expect_status 0
q list a.zip; expect_out "tree${S}sub${S}numbers.txt"; expect_out ' empty.log'; expect_out '3 entries'
q add a.zip tree/nope.txt; expect_status 1; expect_out "tree/nope.txt: no such file"
q add a.zip tree/sub; expect_status 1; expect_out "is a directory"
echo "plain text, not an archive at all" > text.zip
q add text.zip tree/a.txt; expect_status 1; expect_out "not a ZIP archive"
[ "$(cat text.zip)" = "plain text, not an archive at all" ] || fail "a file that is not an archive was changed"
q add --store stored.zip tree/sub/numbers.txt; q list stored.zip; expect_out 'stored'
end

begin "info, comment and find"
tree
q add-tree c.zip tree --recurse --quiet
q comment c.zip "made by the tool test"; expect_status 0
q info c.zip; expect_out "entries: 4"; expect_out "comment: made by the tool test"
q comment c.zip; expect_out "made by the tool test"
q find c.zip NUMBERS.TXT; expect_status 0; [ "$out" = 1 ] || [ "$out" -ge 0 ] 2>/dev/null || fail "find printed $out"
q find c.zip sub/numbers.txt --whole; expect_status 0
q find c.zip numbers.txt --whole; expect_status 1; expect_out "no such entry"
end

begin "delete and rename: members as extract takes them, whole names for rename"
tree
q add-tree c.zip tree --recurse --quiet
q comment c.zip "kept"
cp c.zip before.zip
q delete c.zip missing.txt 'nothing/*'; expect_status 12; expect_out "missing.txt: no entry of c.zip matches it"
expect_out "nothing to do"
cmp -s c.zip before.zip || fail "a delete that matched nothing changed the archive"
q delete c.zip 'sub/*' -x 'sub/*.txt' -x 'sub/deeper/*'; expect_status 0; expect_out "deleting: sub.empty.log"
expect_no_out "numbers"
q delete c.zip sub/numbers.txt missing.txt; expect_status 0; expect_out "deleting: sub.numbers.txt"
expect_out "warning: missing.txt: no entry of c.zip matches it"
q list c.zip; expect_no_out "numbers.txt"; expect_no_out "empty.log"; expect_out "x.bin"
q rename c.zip sub/other.txt moved/other.txt; expect_status 1; expect_out "no entry of that name"
first=$("${quilvar[@]}" list c.zip --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["name"])')
q rename c.zip "$first" renamed.txt; expect_status 0
q list c.zip; expect_out "renamed.txt"
q rename c.zip renamed.txt ../up.txt; expect_status 1; expect_out "refused"
echo new > renamed.txt
q add c.zip renamed.txt; expect_status 1; expect_out "already has an entry"; expect_out "-u replaces"
expect_out "--replace every one"
q add --replace c.zip renamed.txt; expect_status 0
q list c.zip; [ "$(grep -c renamed.txt <<<"$out")" = 1 ] || fail "--replace left two entries: $out"
[ "$("${quilvar[@]}" cat c.zip renamed.txt)" = new ] || fail "--replace kept the old content"
q info c.zip; expect_out "comment: kept"
q test c.zip; expect_status 0
if peers; then unzip -tq c.zip >/dev/null || fail "unzip -t refuses the edited archive"; fi
end

begin "comment \"\" clears and comment - reads standard input, as zip -z does"
tree
comment_of() { python3 -c "import sys, zipfile; sys.stdout.write(repr(zipfile.ZipFile(sys.argv[1]).comment))" "$1"; }
q add-tree c.zip tree --recurse --quiet; cp c.zip z.zip
q comment c.zip "old words"; expect_status 0
q comment c.zip ""; expect_status 0; [ "$(comment_of c.zip)" = "b''" ] || fail "comment \"\" left $(comment_of c.zip)"
q list c.zip -1; [ "$(echo $out | wc -w)" = 4 ] || fail "clearing the comment lost entries: $out"
printf 'line one\nline two\n' | "${quilvar[@]}" comment c.zip - > /dev/null 2>&1 || fail "comment - failed"
[ "$(comment_of c.zip)" = "b'line one\\nline two'" ] || fail "comment - wrote $(comment_of c.zip)"
"${quilvar[@]}" comment c.zip - < /dev/null > /dev/null 2>&1 || fail "comment - of nothing failed"
[ "$(comment_of c.zip)" = "b''" ] || fail "comment - of nothing left $(comment_of c.zip)"
printf 'a\0b' | "${quilvar[@]}" comment c.zip - > /dev/null 2>&1; [ $? = 1 ] || fail "a NUL in the comment was taken"
if peers; then
  # zip -z ends lines with CRLF; the tool keeps the text's own line ends.
  printf 'line one\nline two\n' | zip -q -z z.zip
  printf 'line one\nline two\n' | "${quilvar[@]}" comment c.zip - > /dev/null 2>&1
  [ "$(unzip -z c.zip | tail -n +2)" = "$(unzip -z z.zip | tail -n +2 | tr -d '\r')" ] || fail "comment - and zip -z differ"
  printf '' | zip -q -z z.zip; q comment c.zip ""
  [ "$(comment_of c.zip)" = "$(comment_of z.zip)" ] || fail "cleared: $(comment_of c.zip), zip -z: $(comment_of z.zip)"
fi
end

begin "test lines up its verdicts by display width"
mkdir w
for name in a.txt café.txt 日本語.txt 😀.txt $'e\u0301.txt'; do echo x > "w/$name"; done
chmod -R a+rwX w
q add-tree w.zip w; expect_status 0
q test w.zip; expect_status 0
python3 - "$out" <<'PY' || fail "the verdicts are not in one column: $out"
import sys, unicodedata
def width(text):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in 'WF' else 1 for c in text)
columns = {width(line[:line.rindex(' OK')]) for line in sys.argv[1].splitlines() if 'testing:' in line}
sys.exit(0 if len(columns) == 1 else 'columns %r' % columns)
PY
end

begin "update, freshen and delete as zip -u, -f and -d do, kept entries byte for byte"
# The same files into an archive of each (zip -D: no folder entries), all dated T; then the
# same habits on both, compared by exit status, the verbs and names printed, the names
# left, and each kept entry's stored bytes (local header to its data's end) unchanged.
tree
T=$(( $(date +%s) / 2 * 2 - 1000 ))
find tree -type f -exec touch -d "@$T" {} +
echo "the first new one" > tree/new1.txt; echo "the second" > tree/new2.txt; touch -d "@$T" tree/new*.txt
files="a.txt sub/numbers.txt sub/deeper/x.bin"
(cd tree && "${quilvar[@]}" add ../q.zip $files -q) || fail "the first add failed"
stored() {  # NAME:BYTES of each entry, BYTES a hash of its local header, name, extra and data
  python3 - "$1" <<'PY'
import hashlib, struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    at = info.header_offset
    n, e = struct.unpack('<HH', data[at + 26:at + 30])
    print(info.filename + ':' + hashlib.sha1(data[at:at + 30 + n + e + info.compress_size]).hexdigest())
PY
}
said() { sed -n 's/^ *\(adding\|updating\|freshening\|deleting\): \([^ ]*\).*/\1 \2/p' | tr '\\' '/' | sort; }
listed() { python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
have_zip=0; if peers && command -v zip >/dev/null; then have_zip=1; (cd tree && zip -q -D ../z.zip $files); fi
# Each habit: the files to touch newer first (may be none), the tool's words, zip's words.
habit() {
  local newer=$1 ours=$2 theirs=$3
  for f in $newer; do touch -d "@$((T + 10))" "tree/$f"; done
  stored q.zip > q.before
  # Words as given: a glob is the tool's and zip's to match, not the shell's.
  set -f; cd tree || return
  q $ours; local status_ours=$status out_ours=$out
  if [ "$have_zip" = 1 ]; then
    local out_zip; out_zip=$(zip $theirs 2>&1); local status_zip=$?
    [ "$status_ours" = "$status_zip" ] || fail "$ours: exit status $status_ours, zip's $status_zip ($out_ours / $out_zip)"
    [ "$(said <<<"$out_ours")" = "$(said <<<"$out_zip")" ] || fail "$ours printed '$out_ours', zip '$out_zip'"
  fi
  cd .. && set +f
  if [ "$have_zip" = 1 ]; then
    [ "$(listed q.zip)" = "$(listed z.zip)" ] || fail "$ours left $(listed q.zip), zip $(listed z.zip)"
  fi
  # What was not replaced or deleted is the same stored bytes.
  stored q.zip > q.after
  for line in $(cat q.before); do
    name=${line%%:*}
    grep -q "^$name:" q.after || continue
    case " $newer " in *" $name "*) continue ;; esac
    grep -qx "$line" q.after || fail "$ours rewrote the kept entry $name"
  done
  status=$status_ours out=$out_ours
}
habit "" "add -u ../q.zip $files" "-u ../z.zip $files"; expect_status 12
habit "" "add -f ../q.zip new1.txt" "-f ../z.zip new1.txt"; expect_status 12
habit "a.txt" "add -u ../q.zip a.txt new1.txt sub/numbers.txt" "-u ../z.zip a.txt new1.txt sub/numbers.txt"
expect_status 0; expect_out "updating: a.txt"; expect_out "adding: new1.txt"; expect_no_out "numbers"
habit "sub/numbers.txt" "add -f ../q.zip a.txt sub/numbers.txt new2.txt" "-f ../z.zip a.txt sub/numbers.txt new2.txt"
expect_status 0; expect_out "freshening: sub/numbers.txt"; expect_no_out "new2"; expect_no_out "a.txt"
habit "" "add-tree ../q.zip . --recurse -u -v -x q.zip" "-r -D -u ../z.zip . -x q.zip"
expect_status 0; expect_out "adding: new2.txt"; expect_out "adding: sub${S}empty.log"; expect_no_out "updating"
habit "sub/deeper/x.bin" "add-tree ../q.zip sub --paths full --recurse -f -v" "-r -D -f ../z.zip sub"
expect_status 0; expect_out "freshening: sub${S}deeper${S}x.bin"
habit "" "delete ../q.zip nothing none*" "-d ../z.zip nothing none*"; expect_status 12
habit "" "delete ../q.zip a.txt nothing -x a.txt" "-d ../z.zip a.txt nothing -x a.txt"; expect_status 12
expect_out "warning: nothing"; expect_no_out "warning: a.txt"
habit "" "delete ../q.zip sub/* nothing -x sub/deeper/*" "-d ../z.zip sub/* nothing -x sub/deeper/*"
expect_status 0; expect_out "deleting: sub.numbers.txt"; expect_out "warning: nothing"; expect_no_out "x.bin"
[ "$(cd tree && "${quilvar[@]}" cat ../q.zip a.txt)" = alpha ] || fail "the updated a.txt lost its content"
cp q.zip q.kept
cd tree || exit 1
q add ../q.zip a.txt; expect_status 1; expect_out "-u replaces"; expect_out "--replace"
cmp -s ../q.zip ../q.kept || fail "a refused add changed the archive"
q add ../q.zip a.txt -u --replace; expect_status 2
q add-tree ../q.zip . --dos-pattern '*.txt' -u; expect_status 2
cd .. || exit 1
q test q.zip; expect_status 0
end

begin "cat and test"
tree
q add-tree c.zip tree --recurse --quiet
"${quilvar[@]}" cat c.zip sub/numbers.txt > cat.out 2>/dev/null || fail "cat failed"
cmp -s cat.out tree/sub/numbers.txt || fail "cat output differs"
q cat c.zip missing.txt; expect_status 11; expect_out "no such entry"
q test c.zip; expect_status 0; expect_out "No errors"
# Damage the packed data of the biggest entry.
python3 - c.zip <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.find(b'numbers.txt') + len(b'numbers.txt') + 200
data[at] ^= 0xFF
open(sys.argv[1], 'wb').write(data)
PY
q test c.zip; expect_status 1; expect_out "FAILED"; expect_out "1 of 4 entries failed"
end

begin "entry counts that disagree with the central directory"
# Two records whose zip64 end record declares 2^31-1 entries: damaged, refused at once.
python3 - <<'PY'
import struct, zlib
local = central = b''
for name, data in ((b'one.txt', b'one'), (b'two.txt', b'two')):
    crc = zlib.crc32(data)
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, crc, len(data), len(data),
                           len(name), 0, 0, 0, 0, 0x20, len(local)) + name
    local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(name), 0) + name + data
count = 2**31 - 1
zip64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, len(central), len(local))
locator = struct.pack('<IIQI', 0x07064b50, 0, len(local) + len(central), 1)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
open('trap.zip', 'wb').write(local + central + zip64 + locator + end)
# Three records whose end record declares one: the directory settles it.
import zipfile
with zipfile.ZipFile('short.zip', 'w') as z:
    for name in ('a.txt', 'b.txt', 'c.txt'):
        z.writestr(name, name)
data = bytearray(open('short.zip', 'rb').read())
at = data.rfind(b'PK\x05\x06')
data[at + 8:at + 12] = struct.pack('<HH', 1, 1)
open('short.zip', 'wb').write(data)
PY
start=$SECONDS
out=$(timeout 60 "${quilvar[@]}" test trap.zip 2>&1 | tr -d '\r'); status=${PIPESTATUS[0]}
expect_status 1; expect_out "not a ZIP archive (or damaged)"
[ $((SECONDS - start)) -lt 30 ] || fail "testing the trap took $((SECONDS - start)) s"
q list short.zip; expect_status 0; expect_out '3 entries'; expect_out 'c.txt'
q info short.zip; expect_status 0; expect_out 'entries: 3'
q test short.zip; expect_status 0; expect_out 'No errors in short.zip (3 entries)'
end

begin "archives made by Info-ZIP's zip and Python's zipfile"
tree
(cd tree && zip -qr ../infozip.zip .) || fail "zip failed"
q list infozip.zip; expect_status 0; expect_out "sub${S}deeper${S}x.bin"
q extract infozip.zip -d out; expect_status 0
diff -r tree out >/dev/null || fail "tree from Info-ZIP's archive differs"
python3 -c "
import zipfile
with zipfile.ZipFile('py.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('docs/readme.txt', 'read me\n' * 100)
    z.writestr('stored.bin', bytes(range(256)), compress_type=zipfile.ZIP_STORED)
"
q extract py.zip -d pyout; expect_status 0
[ "$(head -1 pyout/docs/readme.txt)" = "read me" ] || fail "python archive content differs"
[ "$(wc -c < pyout/stored.bin)" = 256 ] || fail "stored entry size"
end

# On Windows the tool's manifest makes its text UTF-8: names the ANSI code page lacks too.
begin "names beyond ASCII come back exactly, and other tools read them"
mkdir -p tree/sub
for name in a.txt 'sub/café.txt' 'sub/Ünï.bin' 'sub/отчёт 2026.txt' 'sub/日本語.txt' 'sub/😀.txt'; do
  echo "$name" > "tree/$name"
done
chmod -R a+rwX tree
q add-tree u.zip tree --recurse; expect_status 0; expect_out "added 6 entries"
q list u.zip; expect_status 0
for name in a.txt 'sub/café.txt' 'sub/Ünï.bin' 'sub/отчёт 2026.txt' 'sub/日本語.txt' 'sub/😀.txt'; do
  shown=$name
  [ "$windows" = 1 ] && shown=${name//\//\\}
  grep -qF -- "$shown" <<<"$out" || fail "list lacks '$shown': $out"
done
if [ "$windows" = 0 ]; then
  q list u.zip --json
  expect_out '"name": "sub/отчёт 2026.txt", .*"utf8": true'; expect_out '"name": "a.txt", .*"utf8": false'
  q find u.zip 'SUB/ОТЧЁТ 2026.TXT' --whole; expect_status 0
else
  q find u.zip 'SUB\ОТЧЁТ 2026.TXT' --whole; expect_status 0
fi
q extract u.zip -d out; expect_status 0
diff -r tree out >/dev/null || fail "the extracted tree differs: $(cd out && find . | sort | tr '\n' ' ')"
if peers; then
  listed=$(unzip -l u.zip)
  for name in a.txt 'sub/café.txt' 'sub/Ünï.bin' 'sub/отчёт 2026.txt' 'sub/日本語.txt' 'sub/😀.txt'; do
    grep -qF -- "   $name" <<<"$listed" || fail "unzip -l lacks $name: $listed"
  done
  python3 -c "
import sys, zipfile
names = sorted(zipfile.ZipFile('u.zip').namelist())
want = sorted(['a.txt', 'sub/café.txt', 'sub/Ünï.bin', 'sub/отчёт 2026.txt', 'sub/日本語.txt', 'sub/😀.txt'])
sys.exit(0 if names == want else 'zipfile lists %r' % names)" || fail "Python's zipfile reads other names"
fi
end

begin "paths beyond ASCII: the archive, the files, the folders and -d"
# Every path the tool hands the system, not only the names inside the archive.
mkdir -p 源/子; echo one > 源/日本語.txt; echo two > 源/子/Кириллица.txt; echo three > 源/😀.txt; echo four > 源/ab.txt
mkdir asc; echo plain > asc/a.txt; chmod -R a+rwX 源 asc
q add 档案.zip 源/日本語.txt 源/😀.txt; expect_status 0
q list 档案.zip; expect_status 0; expect_out "源${S}日本語.txt"; expect_out '2 entries'
q add-tree 树.zip asc; expect_status 0; expect_out "added 1 entries to 树.zip"
[ -f 树.zip ] || fail "add-tree wrote no 树.zip: $(ls)"
q add-tree 源.zip 源 --recurse; expect_status 0; expect_out "added 4 entries"
q list 源.zip; expect_status 0; expect_out "子${S}Кириллица.txt"; expect_out "😀.txt"
q test 源.zip; expect_status 0; expect_out "No errors"
"${quilvar[@]}" cat 源.zip 😀.txt > cat.out 2>/dev/null || fail "cat failed"
[ "$(cat cat.out)" = three ] || fail "cat gave '$(cat cat.out)'"
q comment 源.zip "备注 комментарий"; expect_status 0
q comment 源.zip; expect_out "备注 комментарий"
q extract 源.zip -d 出力; expect_status 0
diff -r 源 出力 >/dev/null || fail "the extracted tree differs: $(cd 出力 && find . | sort | tr '\n' ' ')"
# Existing targets under such names or such a -d: refused by default, kept with -n, replaced with -o.
while IFS='|' read -r options status kept; do
  mkdir -p 出力/子; chmod -R a+rwX 出力
  for file in 日本語.txt 子/Кириллица.txt ab.txt; do echo old > "出力/$file"; done
  # shellcheck disable=SC2086
  q extract 源.zip 日本語.txt 子/Кириллица.txt ab.txt -d 出力 $options < /dev/null; expect_status "$status" "extract $options"
  for file in 日本語.txt 子/Кириллица.txt ab.txt; do
    got=$(cat "出力/$file")
    { [ "$kept" = 1 ] && [ "$got" = old ]; } || { [ "$kept" = 0 ] && [ "$got" != old ]; } ||
      fail "extract $options left $file as '$got'"
  done
done <<'TABLE'
|1|1
-n|0|1
-o|0|0
TABLE
end

begin "passwords come from a file, never the command line"
tree
echo "s3cret pass" > pw.txt
echo "wrong" > bad.txt
chmod a+r pw.txt bad.txt
q add-tree p.zip tree --recurse --password-file pw.txt; expect_status 0
q list p.zip; expect_out ' \* '
[ "$windows" = 1 ] || unzip -tq -P "s3cret pass" p.zip >/dev/null || fail "unzip -P rejects the archive"
q extract p.zip -d good --password-file pw.txt; expect_status 0
diff -r tree good >/dev/null || fail "extracted with the password, the tree differs"
q extract p.zip -d none; expect_status 1; expect_out "encrypted; give the password"
q extract p.zip -d wrong --password-file bad.txt; expect_status 1; expect_out "wrong password"
q test p.zip --password-file bad.txt; expect_status 1
q extract p.zip -d x --password-file missing.txt; expect_status 1; expect_out "cannot read the password file"
(cd tree && zip -qr -P zippw ../zipenc.zip .)
echo zippw > zpw.txt; chmod a+r zpw.txt
q extract zipenc.zip -d zout --password-file zpw.txt; expect_status 0
diff -r tree zout >/dev/null || fail "Info-ZIP's encrypted archive extracts differently"
end

begin "hostile names write nothing outside the destination"
python3 -c "
import zipfile
with zipfile.ZipFile('evil.zip', 'w') as z:
    z.writestr('good.txt', 'fine')
    z.writestr('../escaped.txt', 'bad')
    z.writestr('sub/../../escaped2.txt', 'bad')
"
mkdir dest; chmod 777 dest
q extract evil.zip -d dest; expect_status 1; expect_out "entries failed"
[ -f dest/good.txt ] || fail "the good entry was not extracted"
[ ! -e escaped.txt ] && [ ! -e escaped2.txt ] || fail "an entry escaped the destination"
end

begin "extract says an entry once it is written; -d naming a file stops it before anything runs"
python3 -c "
import zipfile
with zipfile.ZipFile('mixed.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('good.txt', 'fine ' * 100)
    z.writestr('bad.txt', 'damaged ' * 200)
    z.writestr('../up.txt', 'refused')
data = bytearray(open('mixed.zip', 'rb').read())
at = data.find(b'bad.txt') + len(b'bad.txt') + 5
data[at] ^= 0xFF
open('mixed.zip', 'wb').write(data)
"
for jobs in 1 3; do
  rm -rf m; mkdir m; chmod 777 m
  q extract mixed.zip -d m -j $jobs; expect_status 1 "extract -j $jobs"
  expect_out "extracting: good.txt"; expect_no_out "extracting: bad.txt"; expect_no_out "extracting: ..${S}up.txt"
  expect_out "bad.txt: damaged entry"; expect_out "up.txt: could not be written"
done
# An existing file refused, or kept with -n: no "extracting:" line for it either.
echo old > m/good.txt
q extract mixed.zip good.txt -d m < /dev/null; expect_status 1; expect_out "exists; not replaced"; expect_no_out "extracting:"
q extract mixed.zip good.txt -d m -n; expect_status 0; expect_no_out "extracting:"
echo a file > plain
q extract mixed.zip -d plain; expect_status 2; expect_out "plain: is a file, not a folder"; expect_no_out "extracting:"
[ "$(cat plain)" = "a file" ] || fail "the file named by -d changed"
if peers; then
  unzip -q mixed.zip -d plain > /dev/null 2>&1; peer=$?
  [ "$peer" = 2 ] || fail "unzip -d FILE exits $peer (the tool: 2)"
fi
end

begin "missing and broken archives"
q list missing.zip; expect_status 1; expect_out "missing.zip: no such file"
echo "not a zip" > junk.zip
q list junk.zip; expect_status 1; expect_out "junk.zip: not a ZIP archive"
q extract junk.zip -d out; expect_status 1
q extract missing.zip --index 3; expect_status 1
end

begin "list walks the archive once and stops at an unreadable entry"
tree
q add-tree l.zip tree --recurse --quiet; expect_status 0
q list l.zip; expect_status 0; expect_out '4 entries'
python3 - l.zip <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
first = data.find(b'PK\x01\x02')
data[data.find(b'PK\x01\x02', data.find(b'PK\x01\x02', first + 4) + 4) + 3] = 9  # the third central record
open(sys.argv[1], 'wb').write(data)
PY
q list l.zip; expect_status 1; expect_out "l.zip: entry 2 cannot be read"
end

# A small tree for the name rules: a double extension, a name without one, nested folders.
globtree() {
  mkdir -p g/sub/deeper
  echo a > g/a.txt; echo gz > g/x.tar.gz; echo readme > g/README; echo n > g/sub/n.txt; echo b > g/sub/deeper/x.bin
  chmod -R a+rwX g
}
# The files below a folder, one line each, sorted (empty for a missing folder).
files_below() { [ -d "$1" ] && (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' '); }

begin "one glob rule for add-tree --pattern and extract's members"
globtree
(cd g && zip -qr ../g.zip .) || fail "zip failed"  # with folder entries, which '*' also matches
while IFS='|' read -r glob want; do
  rm -rf ga.zip gx
  q add-tree ga.zip g --recurse --pattern "$glob"; expect_status 0
  got=$("${quilvar[@]}" list ga.zip --json 2>/dev/null | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' | sed 's|\\\\|/|g' |
        LC_ALL=C sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "add-tree --pattern '$glob' took '$got', not '$want'"
  q extract g.zip "$glob" -d gx; expect_status 0
  got=$(files_below gx)
  [ "$got" = "$want" ] || fail "extract '$glob' gave '$got', not '$want'"
done <<'TABLE'
*|README a.txt sub/deeper/x.bin sub/n.txt x.tar.gz 
*.gz|x.tar.gz 
*.txt|a.txt sub/n.txt 
sub/*|sub/deeper/x.bin sub/n.txt 
?.txt|a.txt 
[!a]*.txt|sub/n.txt 
*[A-Z]*|README 
sub/deeper/x.bin|sub/deeper/x.bin 
TABLE
# The library's own rule stays under --dos-pattern: base and extension apart, case ignored.
q add-tree gd.zip g --recurse --dos-pattern '*'; expect_status 0; expect_out "added 1 entries"
q list gd.zip; expect_out 'README'
q extract g.zip --dos-pattern '*.GZ' -d gdx; expect_status 0
[ "$(files_below gdx)" = "x.tar.gz " ] || fail "--dos-pattern '*.GZ' extracted $(files_below gdx)"
# Files only below the top: --recurse is what is missing, and the tool says so.
q add-tree top.zip g/sub --pattern '*.bin'; expect_status 1; expect_out "its subfolders have some (add --recurse)"
q add-tree both.zip g --pattern '*.txt' --recurse-dirs; expect_status 2; expect_out "give its pattern with --dos-pattern"
end

begin "--dos-pattern is the library's own rule, case beyond ASCII included"
mkdir -p u/sub; echo 1 > u/éa.txt; echo 2 > u/c.txt; echo 3 > u/sub/Éb.txt; chmod -R a+rwX u
q add-tree uall.zip u --recurse; expect_status 0
while IFS='|' read -r pattern recurse want; do
  rm -rf ua.zip ux
  # shellcheck disable=SC2086
  q add-tree ua.zip u --dos-pattern "$pattern" $recurse; expect_status 0 "add-tree --dos-pattern '$pattern' $recurse"
  got=$("${quilvar[@]}" list ua.zip --json 2>/dev/null | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' | sed 's|\\\\|/|g' |
        LC_ALL=C sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "add-tree --dos-pattern '$pattern' $recurse took '$got', not '$want'"
  [ -n "$recurse" ] || continue
  q extract uall.zip --dos-pattern "$pattern" -d ux; expect_status 0 "extract --dos-pattern '$pattern'"
  [ "$(files_below ux)" = "$want" ] || fail "extract --dos-pattern '$pattern' gave '$(files_below ux)', not '$want'"
done <<'TABLE'
É*.*||éa.txt 
É*.*|--recurse|sub/Éb.txt éa.txt 
ÉA.TXT|--recurse|éa.txt 
TABLE
# Nothing the library's rule takes at the top, but below it: --recurse is what is missing.
q add-tree un.zip u --dos-pattern 'éb.*'; expect_status 1; expect_out "its subfolders have some (add --recurse)"
end

begin "extract takes members by whole name and refuses what matches nothing"
globtree
(cd g && zip -qr ../g.zip .)
mkdir out; chmod 777 out
while IFS='|' read -r members status want; do
  rm -rf m; mkdir m; chmod 777 m
  # shellcheck disable=SC2086
  q extract g.zip $members -d m; expect_status "$status" "extract $members"
  [ "$(files_below m)" = "$want" ] || fail "extract $members gave '$(files_below m)', not '$want'"
done <<'TABLE'
sub/n.txt|0|sub/n.txt 
a.txt sub/deeper/x.bin|0|a.txt sub/deeper/x.bin 
n.txt|11|
a.txt nothing.txt|11|
out|11|
TABLE
q extract g.zip out; expect_status 11; expect_out "quilvar extract g.zip -d out"
[ -z "$(files_below out)" ] || fail "the old destination form unpacked into out"
q extract g.zip --index 1 --flat -d one; expect_status 0
[ "$(ls one | wc -l)" = 1 ] || fail "--index extracted $(ls one | wc -l) files"
q extract g.zip --index 99 -d two; expect_status 1; expect_out "no entry at index 99"
q extract g.zip --dos-pattern '*.nothing' -d none --flat; expect_status 1; expect_out "no entry matches"
q extract g.zip a.txt --index 1; expect_status 2
end

begin "an existing file is replaced only when asked"
globtree
(cd g && zip -q ../o.zip a.txt README) || fail "zip failed"
seed() { rm -rf o; mkdir o; echo old > o/a.txt; echo old > o/README; chmod -R a+rwX o; }
# Without a terminal: refused and named, nothing written; -o replaces; -n keeps, quietly.
while IFS='|' read -r options status a readme message; do
  seed
  # shellcheck disable=SC2086
  q extract o.zip -d o $options < /dev/null; expect_status "$status" "extract $options"
  [ "$(cat o/a.txt) $(cat o/README)" = "$a $readme" ] || fail "$options left '$(cat o/a.txt) $(cat o/README)'"
  [ -z "$message" ] || expect_out "$message"
  [ -n "$message" ] || [ -z "$(grep -v extracting <<<"$out")" ] || fail "$options said: $out"
done <<'TABLE'
|1|old|old|o/a.txt: exists; not replaced
-o|0|a|readme|
-n|0|old|old|
-o -n|2|old|old|usage
TABLE
# A name twice in the archive is one target: asked about like an existing file.
python3 -c "
import zipfile
with zipfile.ZipFile('twice.zip', 'w') as z:
    z.writestr('t.txt', 'first'); z.writestr('t.txt', 'second')
" 2>/dev/null
q extract twice.zip -d tw < /dev/null; expect_status 1; expect_out "exists; not replaced"; [ ! -e tw/t.txt ] || fail "half of twice.zip was written"
q extract twice.zip -d tw -o; expect_status 0; [ "$(cat tw/t.txt)" = second ] || fail "-o kept the first of two entries"
# Folders are looked at once each: a missing one hides nothing in another, deeper one.
python3 -c "
import zipfile
with zipfile.ZipFile('deep.zip', 'w') as z:
    z.writestr('new/x.txt', 'x'); z.writestr('old/sub/y.txt', 'y')
" 2>/dev/null
rm -rf dp; mkdir -p dp/old/sub; echo old > dp/old/sub/y.txt
q extract deep.zip -d dp < /dev/null; expect_status 1; expect_out "dp/old/sub/y.txt: exists; not replaced"
[ ! -e dp/new ] || fail "deep.zip was half written"
if [ "$windows" = 0 ] && command -v script >/dev/null; then
  # On a terminal: asked per file, in the archive's order (a.txt, README).
  while IFS='|' read -r answers a readme; do
    seed
    (sleep 1; printf "$answers") | script -qfec "${quilvar[*]} extract o.zip -d o" /dev/null > pty.out 2>&1
    grep -q 'replace o/a.txt? \[y\]es, \[n\]o, \[A\]ll, \[N\]one' pty.out || fail "no prompt: $(cat pty.out)"
    [ "$(cat o/a.txt) $(cat o/README)" = "$a $readme" ] || fail "answers '$answers' left '$(cat o/a.txt) $(cat o/README)'"
  done <<'TABLE'
y\nn\n|a|old
n\ny\n|old|readme
A\n|a|readme
N\n|old|old
TABLE
else
  echo "note: the prompt is not tried (no pty here: Win32 under wine, or no script)"
fi
end

if [ "$windows" = 0 ]; then
  begin "files made while extract runs are kept: by default named, with -n quietly"
  python3 - <<'PY'
import zipfile
with zipfile.ZipFile('race.zip', 'w') as z:
    for i in range(1500):
        z.writestr('f%04d' % i, 'archive')
PY
  # Once extract has begun writing, a racer makes the targets from the last one down while
  # extract writes from the first one up; only the files it made (noclobber) are its own,
  # and each must say so after.
  while IFS='|' read -r options status; do
    rm -rf r made; mkdir r; : > made
    (set -C; for _ in $(seq 1 2000); do [ -e r/f0000 ] && break; sleep 0.005; done
     for i in $(seq 1499 -1 0); do f=$(printf 'f%04d' "$i"); { echo racer > "r/$f"; } 2>/dev/null && echo "$f" >> made; done) &
    racer=$!
    # shellcheck disable=SC2086
    q extract race.zip -d r $options < /dev/null
    wait "$racer"
    lost=0; while read -r f; do [ "$(cat "r/$f")" = racer ] || lost=$((lost + 1)); done < made
    [ "$lost" = 0 ] || fail "extract $options replaced $lost of the $(wc -l < made) files made meanwhile"
    if [ -s made ]; then
      expect_status "$status" "extract $options while files appear"
      first=$(head -1 made)
      if [ "$status" = 1 ]; then expect_out "r/$first: exists; not replaced"; else expect_no_out "$first"; fi
    fi
    [ "$(grep -lx archive r/* | wc -l)" = $((1500 - $(wc -l < made))) ] || fail "extract $options left out new targets"
  done <<'TABLE'
|1
-n|0
-n -j 1|0
TABLE
  end
fi

begin "a name the archive holds is refused, not added twice"
tree
q add a.zip tree/a.txt; expect_status 0
cp a.zip before.zip
while IFS='|' read -r command; do
  # shellcheck disable=SC2086
  q $command; expect_status 1 "$command"; expect_out "already has an entry of that name"; expect_out "nothing was added"
  cmp -s a.zip before.zip || fail "$command changed the archive"
done <<'TABLE'
add a.zip tree/a.txt
add a.zip tree/sub/numbers.txt tree/sub/numbers.txt
add a.zip --flat tree/sub/deeper/x.bin tree/sub/../sub/deeper/x.bin
add a.zip ./tree/a.txt
add a.zip tree//a.txt
add a.zip tree/./a.txt
TABLE
if [ "$windows" = 0 ]; then
  # An absolute path is stored without its leading "/", as zip stores it.
  q add abs.zip "$PWD/tree/a.txt"; expect_status 0
  [ "$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())' abs.zip)" = "['${PWD#/}/tree/a.txt']" ] ||
    fail "an absolute path was stored as $(unzip -Z1 abs.zip)"
  q add abs.zip "$PWD/tree/a.txt"; expect_status 1 "the same absolute path again"; expect_out "already has an entry"
fi
mkdir -p same/x same/y; echo 1 > same/x/f; echo 2 > same/y/f; chmod -R a+rwX same
q add-tree s.zip same --recurse --paths none; expect_status 1; expect_out "f: s.zip already has"
q add a.zip tree/a.txt --allow-duplicates; expect_status 0
q list a.zip; expect_out "2 entries"
q add-tree t.zip tree --recurse --quiet; expect_status 0
q add-tree t.zip tree --recurse; expect_status 1; expect_out "sub${S}numbers.txt: t.zip already has"
end

if [ "$windows" = 0 ]; then
  begin "modes make the round trip: through the tool, and through Info-ZIP's zip and unzip both ways"
  mkdir mt; printf '#!/bin/sh\n' > mt/run.sh; echo secret > mt/secret; chmod 755 mt/run.sh; chmod 600 mt/secret
  saved_umask=$(umask); umask 022
  q add-tree m.zip mt; expect_status 0
  q extract m.zip -d tool; expect_status 0
  unzip -q m.zip -d unzip || fail "unzip failed"
  (cd mt && zip -q ../z.zip run.sh secret) || fail "zip failed"
  q extract z.zip -d fromzip; expect_status 0
  umask 077
  q extract m.zip -d masked; expect_status 0
  umask "$saved_umask"
  for row in "tool 755 600" "unzip 755 600" "fromzip 755 600" "masked 700 600"; do
    set -- $row
    [ "$(stat -c %a "$1/run.sh") $(stat -c %a "$1/secret")" = "$2 $3" ] ||
      fail "$1: run.sh $(stat -c %a "$1/run.sh"), secret $(stat -c %a "$1/secret"), not $2 and $3"
  done
  end
else
  echo "note: modes not tried: Windows files have no POSIX modes (the Win32 build keeps the MS-DOS attributes)"
fi

begin "names and comments reach the terminal with their controls escaped"
python3 - <<'PY'
import zipfile
with zipfile.ZipFile('ctl.zip', 'w') as z:
    z.writestr('esc\x1b[31mred.txt', 'x')
    z.writestr('line\nfeed\rreturn.txt', 'x')
    z.writestr('del\x7f c1\u0085.txt', 'x')
    z.comment = b'first line\n\tindented\x1b[2J\r\nlast'
PY
q list ctl.zip; expect_status 0
expect_out 'esc\\x1B\[31mred.txt'; expect_out 'line\\x0Afeed\\x0Dreturn.txt'
[ "$windows" = 1 ] || expect_out 'del\\x7F c1\\x85.txt'
! grep -q "$(printf '\033')" <<<"$out" || fail "list passed an ESC byte through"
q list ctl.zip --json; expect_out '"name": "esc\\u001b\[31mred.txt"'
[ "$windows" = 1 ] || expect_out '"name": "del\\u007f c1\\u0085.txt"'
! grep -q "$(printf '\177')" <<<"$out" || fail "list --json passed a DEL byte through"
q info ctl.zip; expect_out 'entries: 3'
expect_out '^comment: first line$'; expect_out "^$(printf '\t')indented\\\\x1B\[2J$"; expect_out '^last$'
q extract ctl.zip -d ctl; expect_out 'extracting: esc\\x1B\[31mred.txt'
end

begin "passwords: a NUL byte in the file and -P are refused"
tree
while IFS='|' read -r bytes; do
  printf "$bytes" > pw.bin; chmod a+r pw.bin
  q add n.zip tree/a.txt --password-file pw.bin; expect_status 1 "password file '$bytes'"; expect_out "holds a NUL byte"
  [ ! -e n.zip ] || fail "an archive was made with the password file '$bytes'"
done <<'TABLE'
\0abc\n
ab\0cd\n
TABLE
q add n.zip tree/a.txt -P secret; expect_status 2; expect_out "a password on the command line is refused"; expect_out "password-file"
q extract n.zip -Psecret; expect_status 2; expect_out "process list"
end

begin "extract -j 1 and -j 8 give the same tree, messages and exit status"
tree
python3 - <<'PY'
import zipfile, os
with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(60):
        z.writestr('d%d/f%03d.txt' % (i % 7, i), ('%d\n' % i) * (i * 997))
    z.writestr('../escaped.txt', 'bad')
    z.writestr('last.txt', 'last')
PY
for j in 1 8; do
  mkdir "j$j"; chmod 777 "j$j"
  q extract many.zip -d "j$j" -j "$j"; printf '%s\n%s\n' "$status" "$out" > "j$j.out"
done
diff -r j1 j8 >/dev/null || fail "-j 1 and -j 8 unpacked different trees"
cmp -s j1.out j8.out || fail "-j 1 and -j 8 said different things: $(diff j1.out j8.out)"
[ "$(head -1 j1.out)" = 1 ] && grep -q "1 of 62 entries failed" j1.out || fail "-j 1: $(cat j1.out)"
[ "$(files_below j8 | wc -w)" = 61 ] || fail "-j 8 unpacked $(files_below j8 | wc -w) files"
end

if [ "$windows" = 0 ]; then
  begin "test with no room in TMPDIR says so and calls nothing damaged"
  head -c 6000000 /dev/urandom > big.bin && zip -q -0 big.zip big.bin
  if unshare -rm true 2>/dev/null; then
    out=$(unshare -rm sh -c 'mkdir -p small && mount -t tmpfs -o size=1m tmpfs small && TMPDIR=$PWD/small "$@"' sh \
          "${quilvar[@]}" test big.zip 2>&1); status=$?
    expect_status 1; expect_out "big.bin: not tested: no room in TMPDIR (6000000 bytes needed)"; expect_no_out "damaged"
    expect_out "NOT TESTED"
  else
    echo "note: no room in TMPDIR not tried (no user namespace to mount a small tmpfs in)"
  fi
  end
fi

begin "pack and unpack"
seq 1 5000 > data.txt; chmod a+r data.txt
"${quilvar[@]}" pack < data.txt > data.z 2>/dev/null || fail "pack failed"
python3 -c "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open('data.z','rb').read()))" | cmp -s - data.txt \
  || fail "pack output is not the zlib stream of the input"
"${quilvar[@]}" unpack --size 100000 < data.z > back.txt 2>/dev/null || fail "unpack failed"
cmp -s back.txt data.txt || fail "unpack did not restore the input"
q unpack --size 10 < data.z; expect_status 1; expect_out "larger than --size 10"
end

if [ "$windows" = 0 ] && command -v script >/dev/null; then
  begin "progress bars on a terminal only"
  tree
  seq 1 300000 > tree/sub/big.txt
  script -qfec "${quilvar[*]} add-tree bar.zip tree --recurse" /dev/null > tty.out 2>&1
  grep -q '\[#' tty.out || fail "no progress bar on a terminal"
  grep -q "$(printf '\r') \{20,\}$(printf '\r')" tty.out || fail "the bar was not cleared"
  q add-tree pipe.zip tree --recurse; expect_no_out '\[#'
  # The bar names entries as this system does: "/" between folders.
  for j in 1 4; do
    script -qfec "${quilvar[*]} extract bar.zip -d bar$j -j $j" /dev/null > ex.out 2>&1
    grep -q 'sub/big.txt \[' ex.out || fail "-j $j: no bar naming sub/big.txt: $(cat ex.out)"
  done
  ! grep -q 'sub\\' ex.out || fail "a bar showed a '\\' between folders"
  # -p asks on the terminal and does not echo what is typed.
  echo "typed secret" > typed.txt
  q add-tree typed.zip tree --password-file typed.txt --quiet
  (sleep 1; printf 'typed secret\n') | script -qfec "${quilvar[*]} test typed.zip -p" /dev/null > prompt.out 2>&1
  grep -q 'Password:' prompt.out || fail "no password prompt"
  grep -q 'No errors' prompt.out || fail "the typed password was not used: $(cat prompt.out)"
  ! grep -q 'typed secret' prompt.out || fail "the password was echoed"
  script -qfec "${quilvar[*]} add-tree quiet.zip tree --recurse --quiet" /dev/null > quiet.out 2>&1
  ! grep -q '\[#' quiet.out || fail "--quiet still drew a bar"
  # add-tree says how many files it found while it walks; not without a terminal.
  mkdir -p walk/a walk/b; for f in $(seq 1 50); do : > walk/a/$f; : > walk/b/$f; done
  script -qfec "${quilvar[*]} add-tree walk.zip walk --recurse" /dev/null > walk.out 2>&1
  grep -aq 'files found, looking in walk' walk.out || fail "no count while walking: $(cat walk.out)"
  q add-tree walk2.zip walk --recurse; expect_no_out "found"
  # A password for a new archive is asked twice, as zip -e asks it; once for an existing one.
  rm -f pw.zip
  (sleep 1; printf 'one\n'; sleep 0.5; printf 'two\n') | script -qfec "${quilvar[*]} add pw.zip tree/a.txt -p" /dev/null > pw.out 2>&1
  grep -q 'Verify password:' pw.out && grep -q 'the two passwords differ' pw.out || fail "a mistyped password was taken: $(cat pw.out)"
  [ ! -e pw.zip ] || fail "an archive was made with a mistyped password"
  (sleep 1; printf 'same\n'; sleep 0.5; printf 'same\n') | script -qfec "${quilvar[*]} add pw.zip tree/a.txt -p" /dev/null > pw.out 2>&1
  [ -e pw.zip ] || fail "no archive with the password typed twice: $(cat pw.out)"
  (sleep 1; printf 'same\n') | script -qfec "${quilvar[*]} add pw.zip tree/sub/empty.log -p" /dev/null > pw.out 2>&1
  ! grep -q 'Verify' pw.out && grep -q 'adding: tree/sub/empty.log' pw.out || fail "asked twice for an existing archive: $(cat pw.out)"
  unzip -tq -P same pw.zip > /dev/null || fail "unzip -P rejects the password typed twice"
  rm -f zpw.zip
  (sleep 1; printf 'one\n'; sleep 0.5; printf 'two\n') | script -qfec "zip -e zpw.zip tree/a.txt" /dev/null > zpw.out 2>&1
  grep -q 'Verify password:' zpw.out && [ ! -e zpw.zip ] || fail "zip -e no longer asks twice: $(cat zpw.out)"
  end
fi

if [ "$windows" = 0 ]; then
  begin "SIGINT, SIGTERM and SIGHUP stop the tool cleanly, with 128 + the signal"
  mkdir -p big/sub scratch; chmod 777 scratch
  head -c 30000000 /dev/zero > big/sub/zero.bin  # 300 blocks, 10 ms each with --paced
  echo small > big/small.txt
  "${quilvar[@]}" add before.zip big/small.txt -q || fail "cannot make before.zip"
  # Extraction has no pause: an encrypted entry of 500 MB takes long enough to be stopped.
  echo pw > pw.txt
  head -c 500000000 /dev/zero > huge.bin && zip -q -1 -P pw full.zip huge.bin && rm -f huge.bin
  # Waits (up to 10 s) until a file matching the glob has data: the copy is under way.
  wait_for() { for _ in $(seq 1000); do for f in $1; do [ -s "$f" ] && return; done; sleep 0.01; done; }
  for row in "INT 130" "TERM 143" "HUP 129"; do
    set -- $row
    # add-tree: the file under way stops at its next block; no temporary file stays.
    rm -rf tmpdir; mkdir tmpdir
    TMPDIR=$PWD/scratch "${quilvar[@]}" add-tree tmpdir/t.zip big --recurse --paced > sig.out 2>&1 &
    pid=$!; sleep 0.7; kill -"$1" "$pid"; wait "$pid"; status=$?; out=$(cat sig.out)
    expect_status "$2" "add-tree, SIG$1"; expect_out "interrupted: nothing was added"
    [ -z "$(ls -A tmpdir)" ] || fail "SIG$1 left $(ls -A tmpdir) where no archive was"
    # add to an archive: it stays byte for byte as it was.
    cp before.zip grow.zip
    "${quilvar[@]}" add grow.zip big/sub/zero.bin --paced > sig.out 2>&1 &
    pid=$!; sleep 0.7; kill -"$1" "$pid"; wait "$pid"; status=$?; out=$(cat sig.out)
    expect_status "$2" "add, SIG$1"; expect_out "grow.zip is as it was"
    cmp -s grow.zip before.zip || fail "SIG$1 during add changed the archive"
    # extract: the entry under way stops; the partial file is said to be incomplete.
    rm -rf outdir
    TMPDIR=$PWD/scratch "${quilvar[@]}" extract full.zip -d outdir --password-file pw.txt > sig.out 2>&1 &
    pid=$!; wait_for 'outdir/* outdir/.qv*'; kill -"$1" "$pid"; wait "$pid"; status=$?; out=$(cat sig.out)
    expect_status "$2" "extract, SIG$1"; expect_out "interrupted: huge.bin is incomplete"
    [ -z "$(ls -A outdir | grep -v '^huge.bin$')" ] || fail "SIG$1 left $(ls -A outdir) in the destination"
    # test: a big entry goes through a temporary folder, which goes too.
    TMPDIR=$PWD/scratch "${quilvar[@]}" test full.zip --password-file pw.txt > sig.out 2>&1 &
    pid=$!; wait_for 'scratch/*/* scratch/*/.qv*'; kill -"$1" "$pid"; wait "$pid"; status=$?; out=$(cat sig.out)
    expect_status "$2" "test, SIG$1"
    [ -z "$(ls -A scratch)" ] || fail "SIG$1 left $(ls -A scratch) in TMPDIR"
  done
  end
fi

# An archive whose entry declares 4 GiB from a few bytes of data, built byte by byte.
declares_4gib() {
  python3 - "$1" <<'PY'
import struct, sys, zlib
data = zlib.compress(b'\0' * 1024)[2:-4]
name = b'huge.bin'
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, zlib.crc32(b'\0' * 1024),
                    len(data), 0xFFFFFFF0, len(name), 0) + name + data
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, zlib.crc32(b'\0' * 1024),
                      len(data), 0xFFFFFFF0, len(name), 0, 0, 0, 0, 0x20, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(sys.argv[1], 'wb').write(local + central + end)
PY
}
# Runs the tool with at most $1 KiB of address space where that limit works for it (not
# under a sanitizer or wine, which reserve far more), else without a limit.
q_memory() {
  local kib=$1; shift
  if [ "$windows" = 0 ] && (ulimit -v "$kib"; "${quilvar[@]}" --version) >/dev/null 2>&1; then
    out=$( (ulimit -v "$kib"; "${quilvar[@]}" "$@") 2>&1 ); status=$?
  else
    q "$@"
  fi
}

begin "test and cat hold a bounded block per entry"
declares_4gib huge.zip
q_memory 262144 test huge.zip; expect_status 1; expect_out "FAILED"; expect_out "1 of 1 entries failed"
q_memory 262144 cat huge.zip huge.bin; expect_status 1; expect_out "huge.bin"
head -c 6000000 /dev/urandom > big.bin; chmod a+r big.bin  # above the tool's block
q add --store big.zip big.bin --quiet; expect_status 0
mkdir scratch; chmod 777 scratch
TMPDIR=$PWD/scratch q_memory 262144 test big.zip; expect_status 0; expect_out "No errors"
TMPDIR=$PWD/scratch "${quilvar[@]}" cat big.zip big.bin > cat.out 2>/dev/null || fail "cat of a big entry failed"
cmp -s cat.out big.bin || fail "cat of a big entry differs"
[ "$windows" = 1 ] || [ -z "$(ls -A scratch)" ] || fail "a temporary folder was left behind: $(ls -A scratch)"
end

begin "links in the destination lead nowhere"
# Planted by the shell, so that the Win32 build meets them too (wine shows a link to a
# folder as a reparse point; a link to a file it follows, and the rename replaces the link).
mkdir -p outside dest stage/a; echo victim > outside/victim; echo new > stage/v; echo x > stage/a/x
chmod -R a+rwX outside dest stage
(cd stage && "${quilvar[@]}" add ../l.zip v a/x --quiet >/dev/null 2>&1) || fail "cannot make the archive"
ln -s "$PWD/outside/victim" dest/v; ln -s "$PWD/outside" dest/a
# -o: the link at dest/v is what an existing file would be, and is replaced, not followed.
q extract l.zip -d dest -o; expect_status 1; expect_out "a.x"
[ "$(cat outside/victim)" = victim ] || fail "the file outside was written through a link"
[ ! -e outside/x ] || fail "a file appeared outside through a folder link"
# A link to a folder whose path is past 260 characters: wine shows no reparse point there
# and gives no final path of what is made through it; the check must not take that for a pass.
far=$PWD/$(printf 'f%.0s' $(seq 1 120))/$(printf 'g%.0s' $(seq 1 120))/$(printf 'h%.0s' $(seq 1 30))
mkdir -p "$far" stage/long/new; echo victim > "$far/v"; echo x > stage/long/x; echo y > stage/long/new/y; echo new > stage/long/v
chmod -R a+rwX "$PWD"
(cd stage && "${quilvar[@]}" add ../long.zip long/x long/new/y long/v --quiet >/dev/null 2>&1) || fail "cannot make long.zip"
rm -rf dest2; mkdir dest2; chmod 777 dest2; ln -s "$far" dest2/long
q extract long.zip -d dest2 -o; expect_status 1
[ "$(ls "$far")" = v ] || fail "files appeared through a link to a long path: $(ls "$far")"
[ "$(cat "$far/v")" = victim ] || fail "the file outside was replaced through a link to a long path"
end

if [ "$windows" = 0 ]; then
  begin "an archive behind more links than the system follows is left alone"
  echo x > x.txt
  q add real.zip x.txt; expect_status 0
  cp real.zip before.zip
  ln -s real.zip l41
  for i in $(seq 40 -1 1); do ln -s "l$((i + 1))" "l$i"; done
  q add l1 x.txt --allow-duplicates; expect_status 1 "add through 41 links"
  cmp -s real.zip before.zip || fail "the archive behind the links changed"
  for i in $(seq 1 41); do [ -L "l$i" ] || fail "link l$i was replaced"; done
  q add l2 x.txt --allow-duplicates; expect_status 0 "add through 40 links"
  [ -L l2 ] || fail "link l2 was replaced"
  end
fi

if [ "$windows" = 0 ]; then
  begin "pipes, unreadable items, full disks and /dev/full"
  tree
  mkfifo tree/sub/pipe.txt
  out=$(timeout 20 "${quilvar[@]}" add-tree p.zip tree --recurse 2>&1); status=$?
  expect_status 1; expect_out "tree/sub/pipe.txt: not a regular file"
  q list p.zip; expect_out "4 entries"
  out=$(timeout 20 "${quilvar[@]}" add p2.zip tree/sub/pipe.txt 2>&1); status=$?
  expect_status 1; expect_out "not a regular file"
  rm tree/sub/pipe.txt
  # Unreadable to the user who runs the tool (root reads everything: an unprivileged one).
  runner=()
  if [ "$(id -u)" -eq 0 ]; then id quilvar-test >/dev/null 2>&1 && runner=(runuser -u quilvar-test --) || runner=(none); fi
  if [ "${runner[*]}" != none ]; then
    echo secret > tree/secret.txt; chmod 000 tree/secret.txt
    mkdir tree/locked; echo x > tree/locked/x.txt; chmod 000 tree/locked
    out=$("${runner[@]}" "${quilvar[@]}" add-tree u.zip tree --recurse 2>&1); status=$?
    expect_status 1; expect_out "tree/secret.txt: cannot be read"; expect_out "tree/locked: cannot be listed"
    out=$("${runner[@]}" "${quilvar[@]}" add-tree u2.zip tree --pattern '*.bin' --recurse 2>&1); status=$?
    expect_status 1; expect_no_out "secret.txt"; expect_out "tree/locked: cannot be listed"
    chmod 755 tree/locked; rm -rf tree/locked tree/secret.txt
  else
    echo "note: unreadable items not tried (root without the quilvar-test user)"
  fi
  q add /dev/full tree/a.txt; expect_status 1; expect_out "/dev/full: cannot be written"; expect_no_out "a.txt: cannot be read"
  "${quilvar[@]}" list p.zip > /dev/full 2> err.out; status=$?; out=$(cat err.out)
  expect_status 1; expect_out "cannot write to standard output"
  # A full disk, as the process sees it: files cannot grow past 64 KiB.
  head -c 200000 /dev/urandom > noise.bin; chmod a+r noise.bin
  q add --store small.zip tree/a.txt --quiet
  full() { out=$( (trap '' XFSZ; ulimit -f 64; "${quilvar[@]}" "$@") 2>&1 ); status=$?; }
  full add grow.zip noise.bin; expect_status 1; expect_out "grow.zip: cannot be written"
  cp noise.bin tree/sub/
  full add-tree grow2.zip tree --recurse; expect_status 1
  q add --store big1.zip noise.bin --quiet
  full extract big1.zip -d outdir; expect_status 1
  full comment small.zip "$(head -c 70000 /dev/zero | tr '\0' c)"; expect_status 1; expect_out "small.zip: cannot be written"
  end
fi

if [ "$windows" = 0 ]; then
  # A Linux name may hold "\", which the library reads as a folder separator: the tool
  # names each such file or folder and why it is left out, and blames no disk.
  begin "names holding a backslash, or meeting through the text decoding, are named and left out"
  mkdir -p bs/'x\y'; echo a > 'bs/a\b.txt'; echo ok > bs/ok.txt; echo in > 'bs/x\y/in.txt'; chmod -R a+rwX bs
  for walk in tool library; do  # the tool's walk, and AddFiles' with --dos-pattern
    rm -f b.zip
    options=(--recurse); [ "$walk" = tool ] || options+=(--dos-pattern '*.*')
    q add-tree b.zip bs "${options[@]}"; expect_status 1 "add-tree through the $walk's walk"
    expect_out 'bs/a\\b.txt: left out: a name the library does not write'
    expect_out 'bs/x\\y: left out, with what is in it: a name the library does not write'
    expect_no_out 'is the disk full'
    [ "$(unzip -Z1 b.zip 2>&1)" = ok.txt ] || fail "the $walk's walk stored $(unzip -Z1 b.zip 2>&1)"
  done
  # Two names that differ as bytes but store alike (a byte that is not UTF-8 is read as
  # its code page 1252 character): the second is refused and said, through either walk.
  mkdir meet; printf 1 > "meet/caf$(printf '\351').txt"; printf 2 > meet/café.txt; chmod -R a+rwX meet
  for walk in tool library; do
    rm -f m.zip
    options=(); [ "$walk" = tool ] || options=(--dos-pattern '*.txt')
    q add-tree m.zip meet "${options[@]}"; expect_status 1 "add-tree meet through the $walk's walk"
    expect_out "a name the library does not write"
    [ "$(unzip -Z1 m.zip 2>&1 | wc -l)" = 1 ] || fail "the $walk's walk stored $(unzip -Z1 m.zip 2>&1)"
  done
  rm -f m.zip; q add --flat m.zip meet/*; expect_status 1 "add --flat meet/*"; expect_out "a name the library does not write"
  for file in 'bs/a\b.txt' 'bs/x\y/in.txt'; do
    rm -f c.zip
    q add c.zip bs/ok.txt "$file"; expect_status 1 "add $file"
    expect_out "$(sed 's/\\/\\\\/g' <<<"$file"): not added: a name the library does not write"
    [ ! -e c.zip ] || fail "add $file made an archive"
  done
  end
fi

begin "failures name their cause"
echo content > file.txt; echo more > more.txt; chmod a+r file.txt more.txt
q add good.zip file.txt --quiet
cp good.zip ro.zip; chmod a-w ro.zip
printf 'this is no archive at all, only text long enough to be looked at' > junk.zip
long=$(printf 'n%.0s' $(seq 1 300))
python3 -c "import zipfile, sys; zipfile.ZipFile('long.zip', 'w').writestr(sys.argv[1] + '.txt', 'n')" "$long"
echo PW > pw.txt; mkdir pwdir
aes=0; if command -v 7z >/dev/null && 7z a -tzip -mem=AES256 -pPW aes.zip file.txt >/dev/null; then aes=1; fi
# A folder that takes no file: immutable for root, whom permissions do not stop; else (and
# for the Win32 tool, which runs as the unprivileged test user) without write permission.
mkdir locked out src; cp more.txt src/
immutable=0
if [ "$windows" = 0 ] && [ "$(id -u)" -eq 0 ] && chattr +i locked 2>/dev/null; then immutable=1; else chmod 555 locked; fi
chmod a+r ./*.zip pw.txt; chmod 777 out; chmod -R a+rX src
while IFS='|' read -r when args code message; do
  case "$when" in
    aes) [ "$aes" = 1 ] || continue ;;
    immutable) [ "$immutable" = 1 ] || continue ;;
  esac
  eval "q $args"; expect_status "$code" "$args"; expect_out "$message"
done <<'TABLE'
all|add ro.zip more.txt|1|ro.zip: cannot be written: read-only
all|add-tree ro.zip src --dos-pattern '*.*'|1|ro.zip: cannot be written: read-only
all|comment ro.zip 'a comment'|1|ro.zip: cannot be written: read-only
all|comment ro.zip ''|1|ro.zip: cannot be written: read-only
all|delete ro.zip file.txt|1|ro.zip: cannot be written: read-only
all|rename ro.zip file.txt other.txt|1|ro.zip: cannot be written: read-only
all|delete junk.zip file.txt|1|junk.zip: not a ZIP archive
all|add locked/new.zip file.txt|1|locked.new.zip: cannot be created: access denied
all|extract good.zip -d locked|1|file.txt: could not be written: access denied
all|extract long.zip -d out|1|could not be written: name too long
all|list "$long.zip"|1|cannot be read: name too long
all|list junk.zip|1|junk.zip: not a ZIP archive
all|add junk.zip file.txt|1|junk.zip: not a ZIP archive
all|extract good.zip -d out --password-file pwdir|1|pwdir: is a directory
aes|extract aes.zip -d out --password-file pw.txt|1|file.txt: unsupported compression method or encryption
aes|test aes.zip --password-file pw.txt|1|file.txt: unsupported compression method or encryption
TABLE
if [ "$immutable" = 1 ]; then
  chattr -i locked
  cp good.zip fixed.zip; chattr +i fixed.zip
  q add fixed.zip more.txt; expect_status 1; expect_out "fixed.zip: cannot be written: access denied"
  chattr -i fixed.zip
else
  chmod 755 locked
  echo "note: an immutable archive not tried (chattr +i needs root and the native tool)"
fi
# A full disk: a tmpfs of its own, in a mount namespace of its own (root, native tool).
if [ "$windows" = 0 ] && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  head -c 600000 /dev/urandom > noise.bin
  q add --store noise.zip noise.bin --quiet
  on_full() {
    out=$(unshare -m --propagation private sh -c 'mkdir -p full && mount -t tmpfs -o size=256k tmpfs full && "$@"' \
      sh "${quilvar[@]}" "$@" 2>&1 | tr -d '\r'); status=$?
  }
  on_full add full/a.zip noise.bin; expect_status 1; expect_out "full/a.zip: cannot be written: no space left on the disk"
  on_full extract noise.zip -d full; expect_status 1; expect_out "noise.bin: could not be written: no space left on the disk"
else
  echo "note: a full disk not tried (a tmpfs of its own needs root and the native tool)"
fi
# Another writer holds the archive's turn longer than a writer waits (30 s): the holder
# adds a sparse file of 400 MB, paced 10 ms a block, for some 40 s.
truncate -s 400M sparse.bin; chmod a+r sparse.bin
cp good.zip turn.zip; chmod a+rw turn.zip
"${quilvar[@]}" add turn.zip sparse.bin --quiet --paced > /dev/null 2>&1 &
holder=$!
sleep 3
q add turn.zip more.txt; expect_status 1
expect_out "turn.zip: cannot be written: another program is writing it (timed out waiting for its turn)"
wait "$holder" || fail "the holder's addition failed"
end

echo "tool tests: $passed passed, $failed failed"
[ "$failed" = 0 ]
