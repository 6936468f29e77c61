#!/usr/bin/env bash
# Builds the Debian package dist/zqd-updater_<version>_<arch>.deb with
# debhelper (debian/) and prints its path. The programs come from the build
# tree the tests use (build/), configured and compiled here when needed, so
# JUCE is compiled once for both. Installs what it needs first. Only the
# path goes to standard output.
#
#   scripts/package.sh [--update-file FILE]
#
# With --update-file the package carries FILE as
# /usr/lib/zqd-updater/ZQD-4400_UP.upd, checked first with zqd-update's own
# check: a file the updater would refuse makes no package. Its firmware
# version goes into the package's version (0.0.0.1+pkg2+fw1.05) and description.
# Without it the package holds no firmware and says so.
#
# The package's version is debian/changelog's: the program's version (as in
# CMakeLists.txt), then +pkgN for the Nth packaging of that program when it is
# not the first (0.0.0.1+pkg2), then +fw<firmware> when it carries the firmware.
#
# ZQD_BUILD_DIR names another plain tree (scripts/configure.sh), ZQD_DIST_DIR
# another folder for the package and its records (the Debian 13 leg builds its
# own beside this machine's).
set -euo pipefail

usage() { echo "usage: scripts/package.sh [--update-file FILE]" >&2; exit 2; }
update_file=
# An empty FILE (an unset variable in a release script, say) is a mistake, not
# a request for a package without firmware.
take_file() { [ -n "$1" ] || { echo "package: --update-file needs a file" >&2; usage; }; update_file=$1; }
while [ $# -gt 0 ]; do
  case $1 in
    --update-file) [ $# -ge 2 ] || usage; take_file "$2"; shift 2 ;;
    --update-file=*) take_file "${1#*=}"; shift ;;
    -h|--help) echo "usage: scripts/package.sh [--update-file FILE]"; exit 0 ;;
    *) usage ;;
  esac
done
# FILE is the caller's path: resolved here, before leaving the caller's folder.
if [ -n "$update_file" ]; then
  [ -e "$update_file" ] || { echo "package: $update_file: the file does not exist" >&2; exit 3; }
  update_file=$(realpath "$update_file")
fi
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

build=$(bash scripts/configure.sh plain)
cmake --build "$build" -j "$(nproc)" --target ZQDUpdateProgram zqd-update >&2

version=$(dpkg-parsechangelog -S Version)
# The project's version as the build gave it to the programs about to be packed.
cmake_version=$("$build/Tools/zqd-update" --version | sed -n 's/^zqd-update //p')
if [ "${version%%+*}" != "$cmake_version" ]; then
  echo "debian/changelog is at $version (program ${version%%+*}), CMakeLists.txt at $cmake_version: add a changelog entry" >&2
  exit 1
fi

firmware=
package_version=$version
if [ -n "$update_file" ]; then
  # The program's own check: what it refuses, the window would refuse. Its
  # report writes the firmware's version as the window shows it (1.05), on
  # the line after the file's path.
  if ! report=$("$build/Tools/zqd-update" check "$update_file"); then
    echo "package: no package built: the update file is refused (above)" >&2
    exit 3
  fi
  firmware=$(sed -n 's/^version: \([0-9]*\.[0-9][0-9]\)$/\1/p' <<< "$report" | tail -n 1)
  [ -n "$firmware" ] || { echo "package: no version in zqd-update's report: $report" >&2; exit 1; }
  package_version=$version+fw$firmware
  # The firmware's package is newer than the same program without firmware,
  # and older than the next program version.
  dpkg --compare-versions "$version" lt "$package_version" \
    || { echo "package: dpkg does not order $package_version after $version" >&2; exit 1; }
fi

arch=$(dpkg --print-architecture)
dist=${ZQD_DIST_DIR:-dist}
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
base=$dist/zqd-updater_${package_version}_${arch}
rm -f "$base.deb" "$base.buildinfo" "$base.changes"

# dpkg-buildpackage writes beside the source folder unless told otherwise; the
# .deb goes to $dist (dh_builddeb --destdir) and the records follow it. -tc
# cleans debian/ afterwards.
if ! ZQD_BUILD_DIR="$build" ZQD_DIST_DIR="$dist" ZQD_UPDATE_FILE="$update_file" ZQD_FIRMWARE="$firmware" \
      dpkg-buildpackage --build=binary --no-sign -tc \
      --buildinfo-option="-u$dist" --changes-option="-u$dist" \
      --buildinfo-file="$base.buildinfo" --changes-file="$base.changes" > "$dist/build.log" 2>&1; then
  tail -n 40 "$dist/build.log" >&2
  echo "package build failed: $dist/build.log" >&2
  exit 1
fi
[ -f "$base.deb" ] || { echo "no $base.deb after the build: $dist/build.log" >&2; exit 1; }
echo "$base.deb"
