#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures beside a baseline
# measured in the same run. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=$(bash scripts/configure.sh plain)
cmake --build "$build" -j "$(nproc)" --target file_check_bench updater_bench startup_bench \
      minimal_window ZQDUpdateProgram zqd-update

echo "== update file check"
"$build/bench/file_check_bench"
echo "== transfer and idle (simulated controller on an emulated device)"
mkdir -p "$build/tmp"
TMPDIR="$PWD/$build/tmp" umockdev-wrapper "$build/bench/updater_bench" "$build/Tools/zqd-update"
echo "== start-up, memory and idle window (Xvfb)"
xvfb-run -a -s "-screen 0 1024x768x24" "$build/bench/startup_bench" "$build/App/ZQDUpdateProgram" "$build/bench/minimal_window"
