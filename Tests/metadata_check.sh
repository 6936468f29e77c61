#!/usr/bin/env bash
# The files that other programs read, under this release's own validators:
# the desktop entry (desktop-file-validate), the AppStream metadata
# (appstreamcli validate, pedantic) and the udev rule (udevadm verify, where
# udevadm has it: systemd 254 and later, so Debian 13 but not 12). The
# metadata is the one the build tree BUILD wrote from its template, with the
# project's version in its release.
#   Tests/metadata_check.sh BUILD
#
# The project has no homepage yet, and AppStream 1.0 warns about that; the
# warning is taken as information until there is a real address to give.
# AppStream 0.16 does not check for a homepage and refuses to override a tag
# it does not know, so there the check runs without the override.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: Tests/metadata_check.sh BUILD" >&2; exit 2; }
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
packaging=$src/packaging
status=0

echo "-- desktop-file-validate"
desktop-file-validate "$packaging/zqd-updater.desktop" || status=1

echo "-- appstreamcli validate ($(appstreamcli --version | sed 's/.*: *//'))"
metainfo=$build/packaging/io.github.zqd.updater.metainfo.xml
validate() { appstreamcli validate --no-net --pedantic "$@" "$metainfo" 2>&1; }
if out=$(validate --override=url-homepage-missing=info); then
  echo "$out"
elif [[ $out == *"'url-homepage-missing' is not recognized"* ]]; then
  validate || status=1
else
  echo "$out"
  status=1
fi

udev_version=$(udevadm --version 2> /dev/null || echo 0)
if [ "${udev_version%%[!0-9]*}" -ge 254 ] 2> /dev/null; then
  echo "-- udevadm verify ($udev_version)"
  udevadm verify --resolve-names=never "$packaging/70-zqd-4400.rules" || status=1
else
  echo "-- udevadm verify: not in udevadm ${udev_version/#0/(none)} (from 254 on), the rule left unchecked"
fi
exit $status
