#!/usr/bin/env bash
# Builds everything and runs every test: once as shipped, then the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer, and the engine and
# device tests under ThreadSanitizer, and a short run of each fuzz target.
# Installs what it needs first.
# ZQD_QUICK=1 skips the sanitizer passes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

jobs=$(nproc)

build_and_test() {   # build_and_test DIR SANITIZERS TEST-FILTER [TARGET...]
  local dir=$1 sanitize=$2 filter=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQD_SANITIZE="$sanitize" \
        -DZQD_BUILD_BENCH=$([ -z "$sanitize" ] && echo ON || echo OFF)
  cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
  echo "-- built $dir at ${SECONDS}s"
  # Leftovers of a crashed emulated-device run stay inside the build tree.
  mkdir -p "$dir/tmp"
  TMPDIR="$root/$dir/tmp" ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${filter:+-R "$filter"}
  echo "-- tested $dir at ${SECONDS}s"
}

echo "== tests"
build_and_test build "" ""

if [ "${ZQD_QUICK:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    build_and_test build-asan "address,undefined" ""

  echo "== engine and device tests under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1:suppressions=$root/Tests/tsan.supp" \
    build_and_test build-tsan "thread" "AnswerQueue|Engine|HidBackend" engine_tests hid_tests

  echo "== fuzz targets, a bounded number of runs each"
  bash scripts/fuzz.sh
fi
echo "== all tests passed (${SECONDS}s)"
