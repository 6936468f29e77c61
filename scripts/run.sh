#!/usr/bin/env bash
# Builds the program and starts it. Installs what it needs first.
# Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${ZQD_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target ZQDUpdateProgram

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run it inside a desktop session, or under 'xvfb-run -a scripts/run.sh'." >&2
  exit 1
fi
exec "$build/App/ZQDUpdateProgram" "$@"
