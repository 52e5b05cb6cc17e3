#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build and test Quilvar on both
# targets. Run as root. Safe to run again: it installs only what is missing.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "install-deps.sh: run as root" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive

packages=(
  # native build and tests
  cmake g++ make ninja-build zlib1g-dev googletest pkg-config
  # fetching and unpacking minizip's source
  dpkg-dev patch xz-utils ca-certificates
  # Win32 cross build and its test runner
  g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev wine wine32
  # interop checks against other ZIP tools
  zip unzip python3 p7zip-full libarchive-tools
  # fuzzing, memory and thread checking, benchmarks
  clang libclang-rt-14-dev valgrind libbenchmark-dev time
  # libzip's command-line tool, a peer of the edit benchmark (scripts/bench-edit.sh)
  ziptool
  # the Python package, installed with pip and tested with pytest
  python3-pip python3-setuptools python3-venv python3-pytest mypy
  # Python's own zipfile tests, run against the package (bindings/python/tests/zipfile_suite.py)
  libpython3.11-testsuite
  # the C# declarations, compiled and run with mono
  mono-mcs mono-runtime
  # .NET's own ZipFile and ZipArchive under mono, beside which the C# binding is tested
  libmono-system-io-compression4.0-cil libmono-system-io-compression-filesystem4.0-cil
  # the Debian packages: checked with lintian, installed into a root made by debootstrap
  lintian debootstrap
  # the source layout (.clang-format, scripts/check-format.sh)
  clang-format
  # the Windows SDK: its MSVC-style import library, and a client linked as MSVC links
  llvm lld
  # a Japanese and a Russian locale, from which wine takes the code pages 932 and 866 that
  # some Win32 tests run under
  locales
)

# wine32 lives in the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  arch_p=$p
  [ "$p" = wine32 ] && arch_p=wine32:i386
  dpkg-query -W -f='${Status}' "$arch_p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$arch_p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ "${need_update:-0}" = 1 ]; then
  apt-get update -qq
fi

# ja_JP: code page 932; ru_RU: OEM code page 866 (the system locale's, under the UTF-8 code page).
for wanted in ja_JP ru_RU; do
  if ! locale -a 2>/dev/null | grep -qix "$wanted.utf8"; then
    grep -q "^$wanted.UTF-8 UTF-8" /etc/locale.gen 2>/dev/null || echo "$wanted.UTF-8 UTF-8" >>/etc/locale.gen
    locale-gen >/dev/null
  fi
done

echo "install-deps.sh: all build and test packages present"
