#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian and their control fields, installs
# them with apt into a fresh Debian 12 root (debootstrap, minimal variant, from the
# machine's own Debian mirror) and there runs quilvar --version, a round trip with the tool
# and a consumer built with pkg-config; the README's Python example with python3-quilvar;
# then, with the development package and the tool removed, the C# binding's test under mono
# and the README's C# example built against libquilvar-cil's Quilvar.Net.dll, with the mono
# runtime alone. Without root or a reachable mirror the packages are unpacked with dpkg -x
# instead, and the run says so.
#
#   check-deb.sh
set -euo pipefail

source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
root=$work/root
# Removed only when nothing is mounted below it (debootstrap unmounts what it mounts).
cleanup() { if findmnt -rno TARGET | grep "^$work/" >/dev/null; then echo "check-deb: mounts left in $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
version=$(sed -n 's/^project(Quilvar VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

bash "$source/scripts/package-deb.sh" "$work/debs" > "$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
debs=("$work"/debs/*.deb)
[ "${#debs[@]}" = 5 ] || { echo "check-deb: expected 5 packages, got ${debs[*]}" >&2; exit 1; }

# CPack writes ldconfig calls into the library's maintainer scripts beside its trigger; a
# first package closes no bugs.
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs,maintscript-calls-ldconfig "${debs[@]}"

field() { dpkg-deb -f "$work/debs/$1"_*.deb "$2"; }
expect() { grep -q -- "$2" <<<"$1" || { echo "check-deb: '$1' lacks '$2'" >&2; exit 1; }; }
expect "$(field libquilvar1 Depends)" "zlib1g"
expect "$(field libquilvar1 Depends)" "libc6"
expect "$(field libquilvar-dev Depends)" "libquilvar1 (= $version-1)"
expect "$(field quilvar Depends)" "libquilvar1 (= $version-1)"
for binding in python3-quilvar libquilvar-cil; do
  expect "$(field $binding Depends)" "libquilvar1 (= $version-1)"
  expect "$(field $binding Architecture)" "all"
done
dpkg-deb -c "$work/debs/python3-quilvar_"*.deb | grep ' ./usr/lib/python3/dist-packages/quilvar/__init__.py$' >/dev/null \
  || { echo "check-deb: python3-quilvar has no quilvar package under dist-packages" >&2; exit 1; }
dpkg-deb -c "$work/debs/libquilvar-cil_"*.deb | grep -E ' ./usr/(lib/cli/quilvar-net/Quilvar.Net.dll(.config)?|share/libquilvar-cil/source/Quilvar.cs)$' | wc -l | grep -qx 3 \
  || { echo "check-deb: libquilvar-cil lacks its assembly, its dllmap or its source" >&2; exit 1; }
dpkg-deb -c "$work/debs/quilvar_"*.deb | grep 'usr/share/man/man1/quilvar.1.gz' >/dev/null || { echo "check-deb: no man page" >&2; exit 1; }
dpkg-deb -c "$work/debs/quilvar_"*.deb | grep ' ./usr/share/bash-completion/completions/quilvar$' >/dev/null \
  || { echo "check-deb: no bash completion" >&2; exit 1; }

# What runs inside the root: the tool, a round trip, the pkg-config consumer.
cat > "$work/inside.sh" <<'EOF'
set -euo pipefail
quilvar --version
quilvar --version | grep "^quilvar $1 (library 2.00)$" >/dev/null
[ -f /usr/share/man/man1/quilvar.1.gz ]
cd "$(mktemp -d)"
mkdir tree && echo "installed" > tree/a.txt
quilvar add-tree -q t.zip tree
quilvar cat t.zip a.txt | grep -x installed >/dev/null
cc /consumer.c -o consumer $(pkg-config --cflags --libs quilvar)
./consumer
ldd ./consumer | grep -E 'libquilvar\.so\.1 => (/usr)?/lib/x86_64-linux-gnu/libquilvar\.so\.1 ' >/dev/null
echo "check-deb: installed packages work"
cd /python && python3 -W error example.py > output
grep -q "\['docs/a.txt', 'copy.txt', 'hello.txt'\] 5 True" output && [ -f out2/hello.txt ] \
  || { echo "check-deb: the README's Python example printed:" >&2; cat output >&2; exit 1; }
python3 -c 'import quilvar; print("check-deb: python3-quilvar", quilvar.__file__, "loads", quilvar.library_path())'
EOF
cp "$source/tests/install/consumer.c" "$work/consumer.c"

# The README's Python example, as printed, with the file it adds.
mkdir -p "$work/python/docs" && echo "a line of text" > "$work/python/docs/a.txt"
sed -n '/^## From Python$/,/^## /p' "$source/README.md" | sed -n '/^```python$/,/^```$/p' | sed '1d;$d' > "$work/python/example.py"
[ -s "$work/python/example.py" ] || { echo "check-deb: no Python example in README.md" >&2; exit 1; }

# The C# binding's test, built here: under mono it must find the library through the
# dllmap to libquilvar.so.1, the runtime package's file (libquilvar.so is the -dev one's).
mkdir "$work/dotnet"
mcs -warnaserror -out:"$work/dotnet/QuilvarTest.exe" "$source/bindings/dotnet/Quilvar.cs" "$source/bindings/dotnet/tests/QuilvarTest.cs"
cp "$source/bindings/dotnet/quilvar.config" "$work/dotnet/QuilvarTest.exe.config"
# The README's C# example, built against the packaged assembly (not its source) and run
# with mono finding Quilvar.Net.dll and its dllmap where libquilvar-cil put them.
dpkg -x "$work"/debs/libquilvar-cil_*.deb "$work/cil"
mkdir -p "$work/dotnet/example/docs" && echo "a line of text" > "$work/dotnet/example/docs/a.txt"
{
  echo 'static class ReadmeExample { static void Main() {'
  sed -n '/^## From C#$/,/^## /p' "$source/README.md" | sed -n '/^```csharp$/,/^```$/p' | sed '1d;$d'
  echo '} }'
} > "$work/dotnet/example/Example.cs"
mcs -warnaserror -nowarn:219 -r:"$work/cil/usr/lib/cli/quilvar-net/Quilvar.Net.dll" -out:"$work/dotnet/example/Example.exe" "$work/dotnet/example/Example.cs"
cat > "$work/dotnet/inside.sh" <<'EOF'
set -euo pipefail
[ ! -e /usr/lib/x86_64-linux-gnu/libquilvar.so ] && [ -e /usr/lib/x86_64-linux-gnu/libquilvar.so.1 ]
! command -v mcs >/dev/null
run=$(mktemp -d)
mono /dotnet/QuilvarTest.exe "$run" | grep -v '^entry point: '
echo "check-deb: the C# binding works with libquilvar1 alone"
cd /dotnet/example && MONO_PATH=${1:-}/usr/lib/cli/quilvar-net mono Example.exe > output
grep -qx 'docs/a.txt 15' output && [ -f out/hello.txt ] || { echo "check-deb: the README's C# example printed:" >&2; cat output >&2; exit 1; }
echo "check-deb: the README's C# example runs against libquilvar-cil's Quilvar.Net.dll"
EOF

mirror=$(apt-get indextargets --format '$(REPO_URI)|$(RELEASE)' 2>/dev/null | awk -F'|' '$2 == "bookworm" { print $1; exit }')
if [ "$(id -u)" = 0 ] && command -v debootstrap >/dev/null && [ -n "$mirror" ] \
   && debootstrap --variant=minbase bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1; then
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir "$root/debs" && cp "${debs[@]}" "$root/debs/" && cp -r "$work/consumer.c" "$work/inside.sh" "$work/python" "$root/"
  chroot "$root" env DEBIAN_FRONTEND=noninteractive bash -c \
    'apt-get update -qq && apt-get install -y -qq --no-install-recommends gcc libc6-dev pkg-config $(ls /debs/*.deb | grep -v libquilvar-cil)' \
    > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
  chroot "$root" bash /inside.sh "$version"
  echo "check-deb: installed with apt into a fresh Debian 12 root (debootstrap)"
  cp -r "$work/dotnet" "$root/dotnet"
  chroot "$root" env DEBIAN_FRONTEND=noninteractive bash -c \
    'apt-get remove -y -qq libquilvar-dev quilvar && apt-get install -y -qq --no-install-recommends /debs/libquilvar-cil_*.deb' \
    > "$work/apt-mono.log" 2>&1 || { cat "$work/apt-mono.log"; exit 1; }
  mount -t proc proc "$root/proc"  # mono reads it
  status=0
  chroot "$root" bash /dotnet/inside.sh || status=$?
  umount "$root/proc"
  [ "$status" = 0 ] || exit "$status"
else
  echo "check-deb: no fresh root (needs root, debootstrap and the Debian mirror); unpacking with dpkg -x instead"
  [ -f "$work/debootstrap.log" ] && tail -n 3 "$work/debootstrap.log"
  for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
  lib=$root/usr/lib/x86_64-linux-gnu
  LD_LIBRARY_PATH=$lib "$root/usr/bin/quilvar" --version | grep "^quilvar $version (library 2.00)$" >/dev/null
  cc "$work/consumer.c" -o "$work/consumer" \
    $(PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs quilvar)
  LD_LIBRARY_PATH=$lib "$work/consumer"
  echo "check-deb: the unpacked packages work"
  dpkg -x "$work"/debs/libquilvar1_*.deb "$work/runtime"
  mkdir "$work/dotnet/run"
  (cd "$work/python" && LD_LIBRARY_PATH=$work/runtime/usr/lib/x86_64-linux-gnu PYTHONPATH=$root/usr/lib/python3/dist-packages \
    python3 -W error example.py > output)
  grep -q "\['docs/a.txt', 'copy.txt', 'hello.txt'\] 5 True" "$work/python/output" \
    || { echo "check-deb: the README's Python example printed:" >&2; cat "$work/python/output" >&2; exit 1; }
  echo "check-deb: the README's Python example runs with python3-quilvar's files"
  mkdir "$work/dotnet/run"
  LD_LIBRARY_PATH=$work/runtime/usr/lib/x86_64-linux-gnu mono "$work/dotnet/QuilvarTest.exe" "$work/dotnet/run" | grep -v '^entry point: '
  echo "check-deb: the C# binding works with libquilvar1's files alone"
  (cd "$work/dotnet/example" && LD_LIBRARY_PATH=$work/runtime/usr/lib/x86_64-linux-gnu MONO_PATH=$work/cil/usr/lib/cli/quilvar-net mono Example.exe > output)
  grep -qx 'docs/a.txt 15' "$work/dotnet/example/output" || { echo "check-deb: the README's C# example printed:" >&2; cat "$work/dotnet/example/output" >&2; exit 1; }
  echo "check-deb: the README's C# example runs against libquilvar-cil's Quilvar.Net.dll"
fi
