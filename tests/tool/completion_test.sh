#!/usr/bin/env bash
# The bash completion, sourced as bash-completion sources it and called as bash calls it
# on a TAB: COMP_WORDS and COMP_CWORD set, COMPREPLY read back.
#
#   completion_test.sh TOOL SCRIPT
set -uo pipefail

[ "$#" = 2 ] || { echo "usage: completion_test.sh TOOL SCRIPT" >&2; exit 2; }
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck disable=SC1090
source "$2"
complete -p quilvar | grep -q -- '-F _quilvar' || { echo "FAILED: the script registers no _quilvar for quilvar"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p tree/sub 'with space' out
echo a > tree/a.txt; echo n > tree/sub/n.txt; echo g > 'with space/f g.txt'; echo x > notes.txt
"$tool" add-tree t.zip tree --recurse -q && "$tool" add t.zip 'with space/f g.txt' -q || exit 1
cp t.zip other.ZIP

failed=0
# Completes the words (the last one is the one under the cursor); the replies, sorted, one a line.
replies() {
  COMP_WORDS=("$tool" "$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
  _quilvar
  [ "${#COMPREPLY[@]}" = 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' '
}
while IFS='|' read -r words want; do
  eval "set -- $words"
  got=$(replies "$@")
  case $want in
    \~*) grep -qF -- "${want#\~}" <<<"$got" || { echo "FAILED: '$words' gave '$got', without '${want#\~}'"; failed=1; } ;;
    *) [ "$got" = "$want" ] || { echo "FAILED: '$words' gave '$got', not '$want'"; failed=1; } ;;
  esac
done <<'TABLE'
ex|extract 
''|~add add-tree cat comment delete extract find info list pack rename test unpack 
re|rename 
list t.zip -|--help --json --long --quiet -1 -h -q -v -x 
extract t.zip --d|--dos-pattern 
add a.zip -|~-@ 
list ''|other.ZIP out t.zip tree with space 
extract t.zip ''|a.txt sub/n.txt with\ space/f\ g.txt 
extract t.zip sub/|sub/n.txt 
cat t.zip 'with\ sp'|with\ space/f\ g.txt 
extract t.zip -d ''|out tree with space 
extract t.zip -x ''|
extract t.zip -d out ''|a.txt sub/n.txt with\ space/f\ g.txt 
add-tree a.zip ''|out tree with space 
add-tree a.zip tree ''|
rename t.zip a.txt ''|
list - ''|
list missing.zip ''|
add-tree a.zip tree --paths ''|full none relative 
TABLE
# Every option a subcommand's --help names is offered for it.
for subcommand in add add-tree list extract cat test comment delete rename; do
  for option in $("$tool" "$subcommand" --help | sed -n '1,/^$/p' | grep -oE -- '(^|[ [|])-[-a-z0-9@]*[a-z0-9@]' | sed 's/^[ [|]//' | sort -u); do
    grep -qF -- " $option " <<<" $(replies "$subcommand" x.zip -) " || { echo "FAILED: $subcommand: $option not offered"; failed=1; }
  done
done
echo "completion tests: $([ "$failed" = 0 ] && echo passed || echo failed)"
exit "$failed"
