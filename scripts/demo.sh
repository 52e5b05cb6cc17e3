#!/usr/bin/env bash
# Builds the native library and runs the example client on a sample text.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target pack_demo
build/native/bin/pack_demo "$@"
