#!/usr/bin/env bash
# Installs into a staging folder and checks what lands where, with the
# validators of the desktop file and the AppStream metadata; then the bundle.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/usr" > /dev/null
for f in usr/bin/ZQDUpdateProgram usr/bin/zqd-update usr/lib/udev/rules.d/70-zqd-4400.rules \
         usr/share/applications/zqd-updater.desktop usr/share/metainfo/io.github.zqd.updater.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/zqd-updater.svg; do
  [ -e "$stage/$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done
desktop-file-validate "$stage/usr/share/applications/zqd-updater.desktop"
appstreamcli validate --no-net --pedantic "$stage/usr/share/metainfo/io.github.zqd.updater.metainfo.xml"
grep -q 'usb:v7D2Ap0020d\*' "$stage/usr/share/metainfo/io.github.zqd.updater.metainfo.xml"

(cd "$build" && cpack -G TGZ > /dev/null)
tar -tzf "$build/zqd-updater-0.0.0.1-Linux.tar.gz" > "$stage/list"
for f in ZQDUpdateProgram zqd-update 70-zqd-4400.rules INSTALL-UDEV-RULE.txt; do
  grep -q "/$f\$" "$stage/list" || { echo "FAIL: $f not in the bundle"; cat "$stage/list"; exit 1; }
done
echo "2 passed, 0 failed"
