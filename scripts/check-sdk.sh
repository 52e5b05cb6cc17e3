#!/usr/bin/env bash
# Makes the Windows SDK zip from a win32 build, unpacks it, checks that its DLL is the
# build's (the one the test suite ran against), and builds and runs clients against the
# unpacked SDK alone under wine: README-win32.txt's build commands as written, from the
# SDK's root (the C example through the mingw import library, the one that loads the DLL
# by name, the C# example), and a program linked the way Microsoft's linker links
# (lld-link, default /SAFESEH) through Quilvar.lib.
#
#   check-sdk.sh BUILD_DIR        (QUILVAR_WINEPREFIX: the prefix of scripts/wine-prefix.sh)
set -euo pipefail

build=$(cd "${1:?usage: check-sdk.sh BUILD_DIR}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the programs run as the unprivileged wine user
fail() { echo "check-sdk: $*" >&2; exit 1; }

zip=$(bash "$source/scripts/package-win32.sh" "$build" "$work/out")
unzip -q "$zip" -d "$work/unpacked"
sdk=$(echo "$work"/unpacked/Quilvar-*-win32)
[ -d "$sdk" ] || fail "no Quilvar-*-win32 folder in $zip"
for file in bin/Quilvar.dll bin/quilvar.exe include/quilvar.h lib/Quilvar.def lib/Quilvar.lib lib/libQuilvar.dll.a \
            examples/pack_demo.c examples/load_demo.c examples/QuilvarDemo.cs dotnet/Quilvar.cs python/pyproject.toml python/quilvar/__init__.py \
            python/quilvar/_native.py python/quilvar/Quilvar.dll README-win32.txt; do
  [ -f "$sdk/$file" ] || fail "$file is missing"
done
cmp "$sdk/bin/Quilvar.dll" "$build/bin/Quilvar.dll" || fail "bin/Quilvar.dll is not the tested build's"
cmp "$sdk/bin/quilvar.exe" "$build/bin/quilvar.exe" || fail "bin/quilvar.exe is not the tested build's"
grep -q 'bin\\quilvar.exe  *the command-line tool' "$sdk/README-win32.txt" || fail "README-win32.txt does not name bin\\quilvar.exe"
cmp "$sdk/python/quilvar/Quilvar.dll" "$build/bin/Quilvar.dll" || fail "the Python package's DLL is not the tested build's"
grep -q "$(sha256sum "$build/bin/Quilvar.dll" | cut -d' ' -f1)" "$sdk/README-win32.txt" || fail "README-win32.txt names another DLL"
# Every list of the exports in the SDK is the one of src/quilvar.def: the DLL's export table,
# both import libraries, the README's list, and the bindings' declarations (copies of those
# the Python and C# tests compare with the .def).
def=$source/src/quilvar.def
cmp "$sdk/lib/Quilvar.def" "$def" || fail "lib/Quilvar.def is not src/quilvar.def"
bash "$source/scripts/check-exports.sh" dll "$sdk/bin/Quilvar.dll" "$def" >/dev/null || fail "bin/Quilvar.dll does not export what quilvar.def names"
decorated=$(sed -n 's/^ *\(QuilvarDLL_[A-Za-z0-9_]*@[0-9]*\)$/\1/p' "$def" | sort)
[ -n "$decorated" ] || fail "no exports read from $def"
for lib in lib/Quilvar.lib lib/libQuilvar.dll.a; do
  imported=$(llvm-nm "$sdk/$lib" 2>/dev/null | sed -n 's/^.* [A-Z] __imp__\(QuilvarDLL_[A-Za-z0-9_]*@[0-9]*\)$/\1/p' | sort -u)
  [ "$imported" = "$decorated" ] || fail "$lib does not import what quilvar.def names: $(diff <(echo "$imported") <(echo "$decorated") | tr '\n' ' ')"
done
exported=$(sed 's/@[0-9]*$//' <<<"$decorated" | sort)
listed=$(tr -d '\r' < "$sdk/README-win32.txt" | sed -n 's/^    \(QuilvarDLL_[A-Za-z0-9_]*\)$/\1/p' | sort)
[ "$listed" = "$exported" ] || fail "README-win32.txt does not list the exports of quilvar.def"
loaded=$(grep -o 'X([A-Za-z0-9_]*)' "$sdk/examples/load_demo.c" | sed 's/^X(\(.*\))$/QuilvarDLL_\1/' | sort -u)
[ "$loaded" = "$exported" ] || { diff <(echo "$loaded") <(echo "$exported") >&2; fail "load_demo.c does not load every export"; }
cmp "$sdk/dotnet/Quilvar.cs" "$source/bindings/dotnet/Quilvar.cs" || fail "dotnet/Quilvar.cs is not the tested one"
cmp "$sdk/python/quilvar/_native.py" "$source/bindings/python/quilvar/_native.py" || fail "the Python package is not the tested one"

# README-win32.txt's build commands, each run from the SDK's root as written. The mingw
# lines run as they are; cl and copy need Windows, so their files are checked; the csc
# line is compiled by mono's mcs, which takes csc's options (the program needs .NET on
# Windows: it cannot run under this wine).
ran=0
while IFS= read -r line; do
  label=$(sed 's/^ *\([^:]*\):.*/\1/' <<<"$line")
  command=$(sed 's/^[^:]*: *//' <<<"$line")
  windows=${command//\\//}
  case $label in
    mingw-w64) (cd "$sdk" && eval "$command -Wall -Wextra -Werror") || fail "'$command' failed" ;;
    "Microsoft C"|C\#|Then)
      for word in $windows; do
        case $word in */*|*.c|*.cs|*.lib) [ -e "$sdk/${word#/out:}" ] || [ "${word#/}" != "$word" ] || fail "'$command' names $word, which the SDK lacks" ;; esac
      done
      case $label in
        C\#) (cd "$sdk" && eval "mcs -warnaserror ${windows#csc }") || fail "'$command' failed under mcs" ;;
        Then) [ "$windows" = "copy bin/Quilvar.dll ." ] && cp "$sdk/bin/Quilvar.dll" "$sdk/" || fail "unexpected: $command" ;;
      esac ;;
    *) fail "README-win32.txt: unexpected build line: $line" ;;
  esac
  ran=$((ran + 1))
done < <(tr -d '\r' < "$sdk/README-win32.txt" | sed -n '/^Building the examples/,/^$/p' | sed '1d;/^$/d')
[ "$ran" = 6 ] || fail "README-win32.txt gives $ran build commands, not 6"
i686-w64-mingw32-objdump -p "$sdk/pack_demo.exe" | grep 'DLL Name: Quilvar.dll' >/dev/null || fail "pack_demo.exe does not import Quilvar.dll"
! i686-w64-mingw32-objdump -p "$sdk/load_demo.exe" | grep 'DLL Name: Quilvar.dll' >/dev/null || fail "load_demo.exe imports Quilvar.dll"
[ -f "$sdk/QuilvarDemo.exe" ] || fail "the C# example was not built"
chmod -R a+rX "$work"
mkdir "$work/run" && chmod 777 "$work/run"
output=$(cd "$work/run" && bash "$source/scripts/wine-run.sh" "$sdk/pack_demo.exe" | tr -d '\r')
grep -q 'Quilvar 2\.00' <<<"$output" && grep -q 'and back' <<<"$output" && grep -q 'result -3' <<<"$output" \
  || fail "pack_demo.exe under wine printed: $output"
output=$(cd "$work/run" && bash "$source/scripts/wine-run.sh" "$sdk/load_demo.exe" | tr -d '\r') \
  || fail "load_demo.exe failed under wine: $output"
grep -q "^Quilvar 2\.00: $(wc -l <<<"$exported") exports loaded by name" <<<"$output" && grep -q 'the read archive agrees' <<<"$output" \
  || fail "load_demo.exe under wine printed: $output"
# The tool from the SDK's bin folder, with the DLL beside it and nothing else.
output=$(cd "$work/run" && bash "$source/scripts/wine-run.sh" "$sdk/bin/quilvar.exe" --version | tr -d '\r') \
  || fail "bin/quilvar.exe failed under wine: $output"
grep -q '^quilvar .* (library 2\.00)$' <<<"$output" || fail "bin/quilvar.exe --version printed: $output"

# Quilvar.lib as Microsoft's toolchain uses it: decorated __stdcall imports, no C runtime.
mkdir "$work/msvc" && cp "$sdk/bin/Quilvar.dll" "$work/msvc/"
cat > "$work/msvc/client.c" <<'EOF'
__declspec(dllimport) const char *__stdcall QuilvarDLL_GetVersion(void);
__declspec(dllimport) int __stdcall QuilvarDLL_PackMemory(const void *, unsigned, void *, unsigned *);
__declspec(dllimport) int __stdcall QuilvarDLL_UnpackMemory(const void *, unsigned, void *, unsigned *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);

void __stdcall start(void) {
    static const char text[] = "an import library for Microsoft's linker, an import library";
    unsigned char packed[128], unpacked[128];
    unsigned packedLength = sizeof packed, unpackedLength = sizeof unpacked;
    const char *version = QuilvarDLL_GetVersion();
    int ok = version[0] == '2' && version[1] == '.' && version[2] == '0' && version[3] == '0' && !version[4];
    ok = ok && QuilvarDLL_PackMemory(text, sizeof text, packed, &packedLength) == 0;
    ok = ok && QuilvarDLL_UnpackMemory(packed, packedLength, unpacked, &unpackedLength) == 0;
    ok = ok && unpackedLength == sizeof text;
    for (unsigned i = 0; ok && i < sizeof text; ++i) ok = unpacked[i] == (unsigned char)text[i];
    ExitProcess(ok ? 0 : 1);
}
EOF
printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess@4\n' > "$work/msvc/kernel32.def"
llvm-dlltool -m i386 -d "$work/msvc/kernel32.def" -D kernel32.dll -k -l "$work/msvc/kernel32.lib"
clang --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O1 -c "$work/msvc/client.c" -o "$work/msvc/client.obj"
lld-link /nologo /entry:start /subsystem:console /out:"$work/msvc/client.exe" "$work/msvc/client.obj" \
  "$sdk/lib/Quilvar.lib" "$work/msvc/kernel32.lib"
chmod -R a+rX "$work/msvc"
bash "$source/scripts/wine-run.sh" "$work/msvc/client.exe" || fail "the program linked with Quilvar.lib failed under wine"
echo "check-sdk: $(basename "$zip") holds the tested DLL and tool; README-win32.txt's commands build the examples, which run under wine (C#: built), as does an MSVC-style client"
