#!/usr/bin/env bash
# Checks a built library's export table against src/quilvar.def.
#
#   check-exports.sh so LIBRARY DEF    libquilvar.so: its defined dynamic symbols are exactly
#                                      the functions of DEF
#   check-exports.sh dll LIBRARY DEF   Quilvar.dll: its exports are exactly those of DEF,
#                                      undecorated, and it imports from system DLLs only
set -euo pipefail

kind=${1:?usage: check-exports.sh so|dll LIBRARY DEF}
library=${2:?}
def=${3:?}

expected=$(awk '/^EXPORTS/ { on = 1; next } on && NF { sub(/@.*/, "", $1); print $1 }' "$def" | sort)
fail() { echo "check-exports: $*" >&2; exit 1; }

case $kind in
so)
  actual=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)
  ;;
dll)
  dump=$(i686-w64-mingw32-objdump -p "$library")
  # The export name table lists "[ordinal] name" lines after its heading.
  actual=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                                       on && /^[[:space:]]*\[/ { print $NF; next } on { on = 0 }' | sort)
  imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ { print toupper($3) }' | sort -u)
  for dll in $imports; do
    case $dll in
      KERNEL32.DLL|USER32.DLL|ADVAPI32.DLL|MSVCRT.DLL) ;;
      *) fail "$library imports from $dll, which is not a system DLL" ;;
    esac
  done
  echo "imports: $(echo $imports)"
  ;;
*)
  fail "unknown kind $kind"
  ;;
esac

if [ "$actual" != "$expected" ]; then
  echo "expected:"; echo "$expected"
  echo "actual:"; echo "$actual"
  fail "the exports of $library differ from $def"
fi
echo "exports ($(echo "$actual" | wc -l)): $(echo $actual)"
