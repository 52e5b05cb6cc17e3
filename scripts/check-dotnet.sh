#!/usr/bin/env bash
# Compiles the C# declarations and their test with Debian's mono compiler, runs the test
# against a native build's library with only libquilvar.so.1 in reach (what the runtime
# package installs; the dllmap in quilvar.config names it), compares its entry points and
# their argument sizes with the exports of src/quilvar.def, has Python's zipfile read back
# what it wrote, runs ZipFile and ZipArchive beside mono's System.IO.Compression
# (QUILVAR_DOTNET_LARGE=1 adds a 1 GiB entry streamed in bounded memory), and runs the
# README's example as printed.
#
#   check-dotnet.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: check-dotnet.sh BUILD_DIR}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
for tool in mcs mono; do
  command -v "$tool" >/dev/null || { echo "check-dotnet: $tool is missing (mono-mcs, mono-runtime)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mcs -warnaserror -out:"$work/QuilvarTest.exe" "$source/bindings/dotnet/Quilvar.cs" "$source/bindings/dotnet/tests/QuilvarTest.cs"
cp "$source/bindings/dotnet/quilvar.config" "$work/QuilvarTest.exe.config"
mkdir "$work/run" "$work/lib"
cp -L "$build/bin/libquilvar.so.1" "$work/lib/"  # the runtime package's file alone, no libquilvar.so
LD_LIBRARY_PATH=$work/lib mono "$work/QuilvarTest.exe" "$work/run" > "$work/log" || { cat "$work/log"; exit 1; }
grep -v '^entry point: ' "$work/log"

# ZipFile and ZipArchive beside mono's own System.IO.Compression (the same trees, names and
# refusals; editing, streams, entries streamed in bounded memory).
mcs -warnaserror -out:"$work/ZipArchiveTest.exe" -r:System.IO.Compression.dll -r:System.IO.Compression.FileSystem.dll \
  "$source/bindings/dotnet/Quilvar.cs" "$source/bindings/dotnet/tests/ZipArchiveTest.cs"
cp "$source/bindings/dotnet/quilvar.config" "$work/ZipArchiveTest.exe.config"
mkdir "$work/archives"
LD_LIBRARY_PATH=$work/lib mono "$work/ZipArchiveTest.exe" "$work/archives" ${QUILVAR_DOTNET_LARGE:+--large} \
  || { echo "check-dotnet: ZipArchiveTest failed" >&2; exit 1; }

declared=$(sed -n 's/^entry point: //p' "$work/log" | sort)
exported=$(sed -n 's/^ *\(QuilvarDLL_[A-Za-z0-9_]*@[0-9]*\)$/\1/p' "$source/src/quilvar.def" | sort)
[ -n "$exported" ] || { echo "check-dotnet: no exports read from quilvar.def" >&2; exit 1; }
[ "$declared" = "$exported" ] || { echo "check-dotnet: the C# entry points differ from quilvar.def:"; diff <(echo "$declared") <(echo "$exported"); exit 1; }

# Another reader agrees with what the C# side wrote.
python3 - "$work/run" <<'PY'
import sys, zipfile
run = sys.argv[1]
with zipfile.ZipFile(f"{run}/round.zip") as z:
    names = [i.filename for i in z.infolist()]
    assert z.read("dir/mémoire.txt") == b"from memory", names
    assert z.read("日本語/名前.txt") == b"kanji", names
    assert len(z.read("big.bin")) == 300000 and z.comment == b"made by the C# test"
with zipfile.ZipFile(f"{run}/secret.zip") as z:
    assert z.read("secret.txt", pwd="pässwörd".encode()).startswith(b"top secret")
print("check-dotnet: zipfile reads the archives back")
PY

# The README's C# example, as printed, inside a Main of its own.
mkdir -p "$work/readme/docs" && echo "a line of text" > "$work/readme/docs/a.txt"
{
  echo 'static class ReadmeExample { static void Main() {'
  sed -n '/^## From C#$/,/^## /p' "$source/README.md" | sed -n '/^```csharp$/,/^```$/p' | sed '1d;$d'
  echo '} }'
} > "$work/readme/Example.cs"
grep -q Quilvar "$work/readme/Example.cs" || { echo "check-dotnet: no C# example in README.md" >&2; exit 1; }
mcs -warnaserror -nowarn:219 -out:"$work/readme/Example.exe" "$work/readme/Example.cs" "$source/bindings/dotnet/Quilvar.cs"
cp "$source/bindings/dotnet/quilvar.config" "$work/readme/Example.exe.config"
(cd "$work/readme" && LD_LIBRARY_PATH=$work/lib mono Example.exe > output) || { echo "check-dotnet: the README's example failed" >&2; exit 1; }
grep -qx 'docs/a.txt 15' "$work/readme/output" && [ -f "$work/readme/out/hello.txt" ] \
  || { echo "check-dotnet: the README's example printed:" >&2; cat "$work/readme/output" >&2; exit 1; }
echo "check-dotnet: the README's example runs as printed"
