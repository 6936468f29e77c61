#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
build=${ZQD_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
# Leftovers of a crashed emulated-device run stay inside the build tree.
mkdir -p "$build/tmp"
TMPDIR="$PWD/$build/tmp" ctest --test-dir "$build" --output-on-failure -j "$jobs"
