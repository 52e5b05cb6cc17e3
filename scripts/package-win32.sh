#!/usr/bin/env bash
# Makes the Windows SDK, Quilvar-<version>-win32.zip, from a win32 build: the DLL and the
# command-line tool quilvar.exe beside it, the header, the .def, import libraries for mingw
# and for MSVC, the Python package (with the DLL beside it), the C# declarations, the
# examples (C through the import library, C that loads the DLL by name, C#) and
# README-win32.txt.
#
#   package-win32.sh BUILD_DIR [OUT_DIR]      (OUT_DIR defaults to BUILD_DIR; prints the zip's path)
set -euo pipefail

build=$(cd "${1:?usage: package-win32.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=$(mkdir -p "${2:-$build}" && cd "${2:-$build}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(Quilvar VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
name=Quilvar-$version-win32
dll=$build/bin/Quilvar.dll
[ -f "$dll" ] || { echo "package-win32: no $dll (build the win32 preset first)" >&2; exit 1; }
for tool in i686-w64-mingw32-dlltool llvm-dlltool zip; do
  command -v "$tool" >/dev/null || { echo "package-win32: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sdk=$work/$name
mkdir -p "$sdk"/{bin,include,lib,examples,dotnet,python}

cp "$dll" "$sdk/bin/"
[ -f "$build/bin/quilvar.exe" ] || { echo "package-win32: no $build/bin/quilvar.exe" >&2; exit 1; }
cp "$build/bin/quilvar.exe" "$sdk/bin/"
cp "$source/include/quilvar.h" "$sdk/include/"
cp "$source/src/quilvar.def" "$sdk/lib/Quilvar.def"
# mingw: the toolchain's dlltool, decorated __stdcall names importing the plain exports.
i686-w64-mingw32-dlltool --def "$source/src/quilvar.def" --dllname Quilvar.dll --kill-at \
  --output-lib "$sdk/lib/libQuilvar.dll.a"
# MSVC: the same from llvm's dlltool, which writes the short import format of MSVC's own
# lib.exe; GNU dlltool's objects carry no safe-exception-handler mark, so MSVC's and
# lld's default /SAFESEH would refuse them.
llvm-dlltool -m i386 -d "$source/src/quilvar.def" -D Quilvar.dll -k -l "$sdk/lib/Quilvar.lib"
cp "$source/examples/pack_demo.c" "$source/examples/load_demo.c" "$source/examples/QuilvarDemo.cs" "$sdk/examples/"
cp "$source/bindings/dotnet/Quilvar.cs" "$sdk/dotnet/"
cp -r "$source/bindings/python/quilvar" "$source/bindings/python/pyproject.toml" "$source/bindings/python/README.md" "$sdk/python/"
find "$sdk/python" -name __pycache__ -prune -exec rm -rf {} +
cp "$dll" "$sdk/python/quilvar/"  # the package finds the DLL beside itself

exports=$(sed -n 's/^ *\(QuilvarDLL_[A-Za-z0-9_]*\)@[0-9]*$/    \1/p' "$source/src/quilvar.def")
sha=$(sha256sum "$dll" | cut -d' ' -f1)
sed 's/$/\r/' > "$sdk/README-win32.txt" <<EOF
Quilvar $version for 32-bit Windows
====================================

Quilvar.dll creates, fills, lists and unpacks ZIP archives. Library version text
(QuilvarDLL_GetVersion): "2.00"; file version $version. SHA-256 of bin\\Quilvar.dll:
$sha

What is here
  bin\\Quilvar.dll          the library: 32-bit, needs only system DLLs
  bin\\quilvar.exe          the command-line tool over it (bin\\quilvar.exe --help)
  include\\quilvar.h        the interface, one comment per function
  lib\\Quilvar.def          the exports, with their __stdcall argument sizes
  lib\\Quilvar.lib          import library for Microsoft's linker (and lld-link)
  lib\\libQuilvar.dll.a     import library for mingw-w64
  examples\\pack_demo.c     a small C client, linked through the import library
  examples\\load_demo.c     a C client that loads the DLL by name (every export's type)
  examples\\QuilvarDemo.cs  a small C# client of dotnet\\Quilvar.cs
  dotnet\\Quilvar.cs        C# declarations of every function, and a small wrapper
  python\\                  the Python package (pure ctypes; pip install .\\python)

Calling convention
  Every function is __stdcall (arguments pushed right to left, removed by the function)
  and exported under its plain name, without an @N suffix. quilvar.h declares them with
  QUILVAR_CALL, which is __stdcall on 32-bit Windows. The callbacks are __stdcall too.
  Loading by name: LoadLibraryA("Quilvar.dll"), GetProcAddress(lib, "QuilvarDLL_GetVersion")
  (examples\\load_demo.c declares a pointer type for every export). The process must be
  32-bit.

Building the examples (from this folder)
  Microsoft C:  cl /I include examples\\pack_demo.c lib\\Quilvar.lib
  Microsoft C:  cl /I include examples\\load_demo.c
  mingw-w64:    i686-w64-mingw32-gcc -I include examples/pack_demo.c lib/libQuilvar.dll.a -o pack_demo.exe
  mingw-w64:    i686-w64-mingw32-gcc -I include examples/load_demo.c -o load_demo.exe
  C#:           csc /platform:x86 /out:QuilvarDemo.exe examples\\QuilvarDemo.cs dotnet\\Quilvar.cs
  Then:         copy bin\\Quilvar.dll .

Text and code pages
  Every text argument and result is an 8-bit string in the ANSI code page of the
  process (1252 on western systems), or UTF-8 after QuilvarDLL_SetTextEncoding(65001),
  which the Python and C# bindings call when they load, or under a UTF-8 process code
  page; a null pointer counts as "". Files keep their exact names whatever the code page:
  the library reaches the disk through the wide API, and adds, extracts and lists every
  name exactly. Only names handed back (FileInfo, the callbacks) show "?" for a character
  the caller's code page lacks. Entry names are stored in the OEM code page (437 on
  western systems) when they survive the round trip through it, and as UTF-8 (flag bit
  11) otherwise. A text result stays valid until the same thread calls into the library
  again.

Settings
  The password, the compression method and the two callbacks are process-wide, as are
  the one archive open for reading and the one open for writing: calls from several
  threads that use them must be serialized by the caller.

The $(wc -l <<<"$exports") exports (lib\\Quilvar.def gives their __stdcall argument sizes)
$exports
EOF

rm -f "$out/$name.zip"
(cd "$work" && zip -q -r -X "$out/$name.zip" "$name")
echo "$out/$name.zip"
