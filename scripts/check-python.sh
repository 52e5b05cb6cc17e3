#!/usr/bin/env bash
# Checks the Python package's type hints with mypy, installs it as a user does (pip,
# --no-build-isolation, into a fresh virtual environment that sees Debian's pytest) and
# runs its tests against a native build's library.
#
#   check-python.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: check-python.sh BUILD_DIR}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
# Debian's interpreter: pytest, pip and setuptools come from its packages.
python=${QUILVAR_PYTHON:-/usr/bin/python3}
library=$build/bin/libquilvar.so
[ -f "$library" ] || { echo "check-python: no $library" >&2; exit 1; }
"$python" -c 'import pytest, setuptools, mypy' \
  || { echo "check-python: $python lacks pytest, setuptools or mypy (python3-pytest, python3-setuptools, mypy)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# pip builds in the source folder: build a copy, so the tree stays clean.
cp -r "$source/bindings/python" "$work/package"
"$python" -m venv --system-site-packages "$work/env"
PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/env/bin/pip" install --quiet --no-build-isolation --no-index --no-deps "$work/package"
# The type hints hold, on both platforms' branches.
for platform in linux win32; do
  "$python" -m mypy --strict --no-incremental --cache-dir=/dev/null --platform "$platform" "$work/package/quilvar"
done
rm -rf "$work/package/quilvar"  # the tests must import the installed package

export QUILVAR_LIBRARY=$library
cd "$work"
"$work/env/bin/python" -c 'import quilvar, sys; assert quilvar.__file__.startswith(sys.prefix), quilvar.__file__'
"$work/env/bin/python" -m pytest -q -p no:cacheprovider "$work/package/tests"
