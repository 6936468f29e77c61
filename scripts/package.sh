#!/usr/bin/env bash
# Builds the Debian package dist/zqd-updater_<version>_<arch>.deb with
# debhelper (debian/) and prints its path. The programs come from the build
# tree the tests use (build/), configured and compiled here when needed, so
# JUCE is compiled once for both. Installs what it needs first. Only the
# path goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

build=$(bash scripts/configure.sh plain)
cmake --build "$build" -j "$(nproc)" --target ZQDUpdateProgram zqd-update >&2

version=$(dpkg-parsechangelog -S Version)
cmake_version=$(sed -n 's/^project(ZQDUpdateProgram VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$cmake_version" ]; then
  echo "debian/changelog is at $version, CMakeLists.txt at $cmake_version: add a changelog entry" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
base=dist/zqd-updater_${version}_${arch}
mkdir -p dist
rm -f "$base.deb" "$base.buildinfo" "$base.changes"

# dpkg-buildpackage writes beside the source folder unless told otherwise; the
# .deb goes to dist/ (dh_builddeb --destdir) and the records follow it. -tc
# cleans debian/ afterwards.
if ! ZQD_BUILD_DIR="$build" dpkg-buildpackage --build=binary --no-sign -tc \
      --buildinfo-option=-udist --changes-option=-udist \
      --buildinfo-file="$base.buildinfo" --changes-file="$base.changes" > dist/build.log 2>&1; then
  tail -n 40 dist/build.log >&2
  echo "package build failed: dist/build.log" >&2
  exit 1
fi
[ -f "$base.deb" ] || { echo "no $base.deb after the build: dist/build.log" >&2; exit 1; }
echo "$PWD/$base.deb"
