#!/usr/bin/env bash
# Builds everything and runs every test: once as shipped, then the Debian
# package built from that tree, installed, used and purged; then all of it again
# under AddressSanitizer + UndefinedBehaviorSanitizer, together with a bounded
# run of each fuzz target; then everything that does not draw (engine, HID
# layer, simulated controller, command-line tool) under ThreadSanitizer.
# After the plain build, the controller also meets a real kernel's USB stack:
# a USB gadget in a virtual machine (Tests/gadget).
# Installs what it needs first.
# ZQD_QUICK=1 skips the sanitizer passes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

jobs=$(nproc)

build_and_test() {   # build_and_test plain|asan|tsan
  local dir
  dir=$(bash scripts/configure.sh "$1")
  cmake --build "$dir" -j "$jobs"
  echo "-- built $dir at ${SECONDS}s"
  # Leftovers of a crashed emulated-device run stay inside the build tree.
  mkdir -p "$dir/tmp"
  TMPDIR="$root/$dir/tmp" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "-- tested $dir at ${SECONDS}s"
}

echo "== tests"
build_and_test plain

echo "== the Debian package"
phase_start=$SECONDS
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# Built with a made update file, as a release carries the firmware; a file
# the updater refuses must make no package. The files are named relative to
# their own folder, as a user in that folder would.
fw=$root/build/tmp/package-fw
rm -rf "$fw" && mkdir -p "$fw"
build/Tools/zqd-makeupd -o "$fw/ZQD-4400_UP.upd" --version 105 --section 0=20000 --section 1=300,skip --section 2=9000 > /dev/null
build/Tools/zqd-makeupd -o "$fw/refused.upd" --version 105 --section 0=20000 > /dev/null
printf 'X' | dd of="$fw/refused.upd" bs=1 seek=600 conv=notrunc status=none
if (cd "$fw" && bash "$root/scripts/package.sh" --update-file refused.upd) > "$fw/refused.out" 2>&1; then
  echo "FAIL: a package was built with a refused update file"; exit 1
fi
grep -q "$fw/refused.upd: section 0: stored CRC" "$fw/refused.out" || { cat "$fw/refused.out"; echo "FAIL: no reason for the refused file"; exit 1; }
# An empty FILE is refused too, not taken for a package without firmware.
if bash scripts/package.sh --update-file "" > /dev/null 2>&1; then
  echo "FAIL: a package was built for an empty --update-file"; exit 1
fi

# Without --update-file the package holds no firmware, even from a build tree
# configured to install an update file (which only the script's check may let in).
cmake -B build -DZQD_UPDATE_FILE="$fw/ZQD-4400_UP.upd" > /dev/null
status=0
plain_deb=$(bash scripts/package.sh) || status=$?
cmake -B build -DZQD_UPDATE_FILE= > /dev/null
[ "$status" -eq 0 ] || { echo "FAIL: the package without firmware was not built"; exit 1; }
echo "-- built $plain_deb at ${SECONDS}s"
$SUDO bash Tests/package_check.sh "$plain_deb"

deb=$(cd "$fw" && bash "$root/scripts/package.sh" --update-file ZQD-4400_UP.upd)
echo "-- built $deb at ${SECONDS}s"
$SUDO bash Tests/package_check.sh "$deb" "$fw/ZQD-4400_UP.upd"
echo "-- checked both packages at ${SECONDS}s ($((SECONDS - phase_start))s for the phase)"

echo "== the controller on a real kernel's USB stack (a virtual machine with a USB gadget)"
# About 3.5 minutes on an idle machine, 8 beside two busy processes: the
# bound is against a hang.
bash Tests/gadget/vm.sh --timeout 1200 bash Tests/gadget/scenarios.sh build "$deb"
echo "-- gadget scenarios at ${SECONDS}s"

if [ "${ZQD_QUICK:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets"
  ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    build_and_test asan

  echo "== the updater without its window under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1:suppressions=$root/Tests/tsan.supp" \
    build_and_test tsan
fi
echo "== all tests passed (${SECONDS}s)"
