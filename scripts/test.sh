#!/usr/bin/env bash
# Builds everything and runs every test: once as shipped, then the Debian
# package built from that tree, installed, used and purged; then all of it again
# under AddressSanitizer + UndefinedBehaviorSanitizer, together with a bounded
# run of each fuzz target; then everything that does not draw (engine, HID
# layer, simulated controller, command-line tool) under ThreadSanitizer.
# After the plain build, the controller also meets a real kernel's USB stack:
# a USB gadget in a virtual machine (Tests/gadget). Then the Debian 13 leg
# (scripts/debian13.sh): the plain build, the suite and the packages in a
# Debian 13 root, and this machine's package installed and run there.
# Installs what it needs first.
# ZQD_QUICK=1 skips the sanitizer passes; ZQD_DEBIAN13=0 the Debian 13 leg.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

jobs=$(nproc)

# The Debian 13 root is made and furnished (debootstrap, then about 700
# packages: mostly waiting for the network and the disk) while this machine
# builds; the leg itself runs after the virtual machine.
# ZQD_DEBIAN13=0 leaves the leg out (to try something on this release alone).
debian13=${ZQD_DEBIAN13:-1}
case $debian13 in
  0|1) ;;
  *) echo "ZQD_DEBIAN13 is 1 (the leg, the default) or 0 (left out), not '$debian13'" >&2; exit 2 ;;
esac
# On Debian 13 itself this run is the Debian 13 run.
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = trixie ]; then
  debian13=self
fi
prepare_pid=
if [ "$debian13" = 1 ]; then
  mkdir -p build-debian13
  # The root needs root: sudo asks now, not unseen in the background.
  if [ "$(id -u)" -ne 0 ]; then sudo -v; fi
  bash scripts/debian13.sh --prepare > build-debian13/prepare.log 2>&1 &
  prepare_pid=$!
  # A test command that fails before the leg stops it, and waits for its
  # trap to unmount and to stop what runs in the root.
  trap '[ -z "$prepare_pid" ] || { kill "$prepare_pid" 2> /dev/null; wait "$prepare_pid" 2> /dev/null; } || true' EXIT
fi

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
packages=$(bash Tests/package_tests.sh)
deb=$(sed -n 1p <<< "$packages")
deb_update_file=$(sed -n 2p <<< "$packages")
echo "-- checked both packages at ${SECONDS}s ($((SECONDS - phase_start))s for the phase)"

echo "== the controller on a real kernel's USB stack (a virtual machine with a USB gadget)"
# About 3.5 minutes on an idle machine, 8 beside two busy processes: the
# bound is against a hang.
bash Tests/gadget/vm.sh --timeout 1200 bash Tests/gadget/scenarios.sh build "$deb"
echo "-- gadget scenarios at ${SECONDS}s"

if [ "$debian13" = 1 ]; then
  echo "== Debian 13: a root made with debootstrap, the plain build, the suite and the packages in it"
  status=0
  wait "$prepare_pid" || status=$?
  prepare_pid=
  cat build-debian13/prepare.log
  [ "$status" -eq 0 ] || { echo "FAIL: the Debian 13 root could not be made or furnished (above)"; exit 1; }
  bash scripts/debian13.sh --host-package "$deb" "$deb_update_file"
  echo "-- Debian 13 at ${SECONDS}s"
elif [ "$debian13" = self ]; then
  echo "== Debian 13: this machine is Debian 13, and this run the Debian 13 run"
else
  echo "== Debian 13: left out (ZQD_DEBIAN13=0)"
fi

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
