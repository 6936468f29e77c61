#!/usr/bin/env bash
# Builds the Debian package from the plain tree (scripts/package.sh) in both
# kinds and checks each with Tests/package_check.sh: without firmware, from a
# tree configured to install an update file (the package must still hold
# none), and with a made update file (after checking that a refused file, or
# an empty --update-file, makes no package). Needs root for the checks (sudo
# otherwise).
#
# ZQD_BUILD_DIR and ZQD_DIST_DIR name the tree and the package folder, as for
# scripts/package.sh. Progress goes to standard error; standard output gets
# two lines: the package with firmware, and the update file it carries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
exec 3>&1 1>&2

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
build=$(bash scripts/configure.sh plain)
cmake --build "$build" --target zqd-makeupd > /dev/null

# Built with a made update file, as a release carries the firmware; a file
# the updater refuses must make no package. The files are named relative to
# their own folder, as a user in that folder would.
fw=$root/$build/tmp/package-fw
rm -rf "$fw" && mkdir -p "$fw"
"$build/Tools/zqd-makeupd" -o "$fw/ZQD-4400_UP.upd" --version 105 --section 0=20000 --section 1=300,skip --section 2=9000 > /dev/null
"$build/Tools/zqd-makeupd" -o "$fw/refused.upd" --version 105 --section 0=20000 > /dev/null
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
cmake -B "$build" -DZQD_UPDATE_FILE="$fw/ZQD-4400_UP.upd" > /dev/null
status=0
plain_deb=$(bash scripts/package.sh) || status=$?
cmake -B "$build" -DZQD_UPDATE_FILE= > /dev/null
[ "$status" -eq 0 ] || { echo "FAIL: the package without firmware was not built"; exit 1; }
echo "-- built $plain_deb (${SECONDS}s into the package phase)"
$SUDO bash Tests/package_check.sh "$plain_deb"

deb=$(cd "$fw" && bash "$root/scripts/package.sh" --update-file ZQD-4400_UP.upd)
echo "-- built $deb (${SECONDS}s into the package phase)"
$SUDO bash Tests/package_check.sh "$deb" "$fw/ZQD-4400_UP.upd"
printf '%s\n' "$deb" "$fw/ZQD-4400_UP.upd" >&3
