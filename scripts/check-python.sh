#!/usr/bin/env bash
# Checks the Python package's type hints with mypy, installs it as a user does (pip,
# --no-build-isolation, into a fresh virtual environment that sees Debian's pytest) and
# runs its tests against a native build's library (its prototypes against src/quilvar.def),
# Python's own zipfile tests with the package in place (bindings/python/ZIPFILE.md lists
# every one that does not pass, with its reason), then the README's example as printed.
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
"$python" -c 'import test.test_zipfile' 2>/dev/null \
  || { echo "check-python: $python lacks its zipfile tests (libpython3.11-testsuite)" >&2; exit 1; }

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
export QUILVAR_DEF=$source/src/quilvar.def  # the prototypes are compared with its exports
cd "$work"
"$work/env/bin/python" -c 'import quilvar, sys; assert quilvar.__file__.startswith(sys.prefix), quilvar.__file__'
"$work/env/bin/python" -m pytest -q -p no:cacheprovider "$work/package/tests"
"$work/env/bin/python" "$work/package/tests/zipfile_suite.py" --expect "$source/bindings/python/ZIPFILE.md"

# The README's Python example, as printed, in a folder with the file it adds.
mkdir -p "$work/readme/docs" && echo "a line of text" > "$work/readme/docs/a.txt"
sed -n '/^## From Python$/,/^## /p' "$source/README.md" | sed -n '/^```python$/,/^```$/p' | sed '1d;$d' > "$work/readme/example.py"
[ -s "$work/readme/example.py" ] || { echo "check-python: no Python example in README.md" >&2; exit 1; }
(cd "$work/readme" && "$work/env/bin/python" -W error example.py > output) || { echo "check-python: the README's example failed" >&2; exit 1; }
grep -q "\['docs/a.txt', 'copy.txt', 'hello.txt'\] 5 True" "$work/readme/output" && [ -f "$work/readme/out2/hello.txt" ] \
  || { echo "check-python: the README's example printed:" >&2; cat "$work/readme/output" >&2; exit 1; }
echo "check-python: the README's example runs as printed"
