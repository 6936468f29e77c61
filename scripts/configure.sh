#!/usr/bin/env bash
# Configures one of the build trees the scripts use and prints its folder.
#   scripts/configure.sh plain   build/       the program, tools, tests, benchmarks
#   scripts/configure.sh asan    build-asan/  everything with AddressSanitizer and
#                                             UndefinedBehaviorSanitizer, plus the
#                                             libFuzzer targets (clang)
#   scripts/configure.sh tsan    build-tsan/  the updater without its window, with
#                                             ThreadSanitizer
# ZQD_BUILD_DIR names another folder for the plain tree (the Debian 13 leg's
# build-debian13/, beside this machine's build/ in the same checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQD_WERROR=ON)
case "${1:-}" in
  plain)
    dir=${ZQD_BUILD_DIR:-build}
    cmake -S . -B "$dir" "${common[@]}" -DZQD_BUILD_BENCH=ON > /dev/null ;;
  asan)
    dir=build-asan
    # A tree configured earlier with another compiler cannot be switched over.
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt"; then
      rm -rf "$dir"
    fi
    CC=clang CXX=clang++ cmake -S . -B "$dir" "${common[@]}" -DZQD_FUZZ=ON -DZQD_BUILD_BENCH=OFF > /dev/null ;;
  tsan)
    dir=build-tsan
    cmake -S . -B "$dir" "${common[@]}" -DZQD_SANITIZE=thread -DZQD_GUI=OFF -DZQD_BUILD_BENCH=OFF > /dev/null ;;
  *)
    echo "usage: scripts/configure.sh plain|asan|tsan" >&2
    exit 2 ;;
esac
echo "$dir"
