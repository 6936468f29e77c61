#!/usr/bin/env bash
# Builds the program and starts it. Installs what it needs first.
#   scripts/run.sh           the program, with the real controller and the
#                            update file beside build/App/ZQDUpdateProgram
#   scripts/run.sh --demo    the same program against a simulated controller
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

target=ZQDUpdateProgram
if [ "${1:-}" = "--demo" ]; then
  shift
  target=zqd-demo
fi

build=$(bash scripts/configure.sh plain)
cmake --build "$build" -j "$(nproc)" --target "$target"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run it inside a desktop session, or under 'xvfb-run -a scripts/run.sh'." >&2
  exit 1
fi
if [ "$target" = zqd-demo ]; then
  exec "$build/Tools/zqd-demo" "$@"
fi
exec "$build/App/ZQDUpdateProgram" "$@"
