#!/usr/bin/env bash
# Builds the Debian packages libquilvar1, libquilvar-dev, quilvar, python3-quilvar and
# libquilvar-cil (the C# binding, built with mono's mcs) into OUT_DIR (default
# build/deb/packages) from a Release build of its own installed under /usr.
#
#   package-deb.sh [OUT_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/deb
out=${1:-$build/packages}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILVAR_PACKAGE_DEB=ON -DQUILVAR_BUILD_TESTS=OFF -DQUILVAR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$out"
cp "$build"/*.deb "$out"/
ls "$out"/*.deb
