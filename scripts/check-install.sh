#!/usr/bin/env bash
# Installs a native build into a scratch prefix, then builds and runs a small consumer
# against it twice: through the CMake package and through pkg-config.
#
#   check-install.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: check-install.sh BUILD_DIR}
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libquilvar.so' | head -n 1)")
[ -f "$work/prefix/include/quilvar.h" ] || { echo "check-install: header not installed" >&2; exit 1; }
cmp -s "$work/prefix/share/bash-completion/completions/quilvar" "$source/tools/quilvar/quilvar.bash" \
  || { echo "check-install: the bash completion is not installed" >&2; exit 1; }
[ -n "$(readelf -d "$libdir/libquilvar.so" | grep 'SONAME.*libquilvar.so.1')" ] \
  || { echo "check-install: libquilvar.so has no soname libquilvar.so.1" >&2; exit 1; }

# Through the CMake package.
cmake -S "$source/tests/install" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/consumer"

# Through pkg-config (--define-prefix: the files sit under the scratch prefix, not the
# configured one).
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc "$source/tests/install/consumer.c" -o "$work/pc-consumer" $(pkg-config --define-prefix --cflags --libs quilvar)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer"
echo "check-install: the CMake package and pkg-config both build a working consumer"
