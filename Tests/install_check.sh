#!/usr/bin/env bash
# Installs into a staging folder and checks what lands where (the validators
# of the files it installs run in Tests/metadata_check.sh); then the bundle.
# In both the programs lie in lib/zqd-updater/ and bin/ links to them: started
# through the link, zqd-update finds the update file beside its real file.
#   Tests/install_check.sh BUILD VERSION   (VERSION: the project's, from project())
set -euo pipefail
build=$1 version=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$build/Tools/zqd-makeupd" -o "$stage/fw.upd" --version 105 --section 0=1000 > /dev/null

# check_layout ROOT: the private folder, the links, and the update file found through them.
check_layout() {
  local root=$1 p
  for p in ZQDUpdateProgram zqd-update; do
    [ -f "$root/lib/zqd-updater/$p" ] && [ -x "$root/lib/zqd-updater/$p" ] || fail "$root/lib/zqd-updater/$p missing"
    [ -L "$root/bin/$p" ] || fail "$root/bin/$p is not a symlink"
    [ "$(readlink "$root/bin/$p")" = "../lib/zqd-updater/$p" ] || fail "$root/bin/$p -> $(readlink "$root/bin/$p")"
  done
  cp "$stage/fw.upd" "$root/lib/zqd-updater/ZQD-4400_UP.upd"
  local out
  out=$("$root/bin/zqd-update" check) || fail "zqd-update check through bin/ did not find the file: $out"
  [[ $out == "$(realpath "$root/lib/zqd-updater")/ZQD-4400_UP.upd"$'\n'"version: 1.05"* ]] || fail "zqd-update check says: $out"
  rm "$root/lib/zqd-updater/ZQD-4400_UP.upd"
}

cmake --install "$build" --prefix "$stage/usr" > /dev/null
# The rule's folder is the build's choice (ZQD_UDEV_RULES_DIR, relative to the prefix).
rules_dir=$(sed -n 's/^ZQD_UDEV_RULES_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$rules_dir" ] || fail "no ZQD_UDEV_RULES_DIR in $build/CMakeCache.txt"
for f in "usr/$rules_dir/70-zqd-4400.rules" \
         usr/share/applications/zqd-updater.desktop usr/share/metainfo/io.github.zqd.updater.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/zqd-updater.svg; do
  [ -e "$stage/$f" ] || fail "$f not installed"
done
check_layout "$stage/usr"
# libsystemd is opened when an update first takes the sleep lock: mapped from
# the start, it and what it brings cost the first screen 0.8 MiB.
for p in ZQDUpdateProgram zqd-update; do
  libs=$(ldd "$stage/usr/lib/zqd-updater/$p")
  [[ $libs != *libsystemd* ]] || fail "$p maps libsystemd from its start: $libs"
done
grep -q 'usb:v7D2Ap0020d\*' "$stage/usr/share/metainfo/io.github.zqd.updater.metainfo.xml"
# The metadata installed is the one written from its template, not the template.
grep -qF "<release version=\"$version\"" "$stage/usr/share/metainfo/io.github.zqd.updater.metainfo.xml" \
  || fail "the installed metadata's release is not $version: $(grep '<release ' "$stage/usr/share/metainfo/io.github.zqd.updater.metainfo.xml")"

(cd "$build" && cpack -G TGZ > /dev/null)
mkdir "$stage/bundle"
tar -xzf "$build/zqd-updater-$version-Linux.tar.gz" -C "$stage/bundle"
top=$stage/bundle/zqd-updater-$version-Linux
for f in 70-zqd-4400.rules INSTALL-UDEV-RULE.txt LICENSE; do
  [ -f "$top/$f" ] || fail "$f not in the bundle: $(cd "$stage/bundle" && find . | sort)"
done
check_layout "$top"
echo "2 passed, 0 failed"
