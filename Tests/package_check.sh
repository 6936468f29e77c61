#!/usr/bin/env bash
# Checks the Debian package for real: lintian (errors fail), then installs it
# into a throwaway root, checks what landed where, runs zqd-update from
# /usr/bin, reinstalls it as an upgrade does, purges it and checks that nothing
# is left. Needs root.
#   Tests/package_check.sh dist/zqd-updater_<version>_<arch>.deb
#
# The throwaway root is an overlay over this machine's root file system, in a
# mount namespace of its own: dpkg runs in a chroot on it, writes only into a
# tmpfs, and the machine's own package database and files stay untouched.
# udevadm there is a stand-in that records its calls, so the maintainer
# scripts' reload and trigger are checked without a udevd; the installed
# rule's effect on a real udevd is checked in the virtual machine.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  deb=$1 base=$2
  root=$base/root
  src=$(cd "$(dirname "$0")/.." && pwd)

  mount -t tmpfs tmpfs "$base"
  mkdir -p "$base/upper" "$base/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root"
  mount --bind /proc "$root/proc"
  mount --rbind /dev "$root/dev"
  in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
  fail() { echo "FAIL: $*"; exit 1; }

  cp "$deb" "$root/tmp/package.deb"
  # A running udev as far as the maintainer scripts can tell.
  mkdir -p "$root/run/udev" "$root/usr/local/sbin"
  printf '#!/bin/sh\necho "$*" >> /tmp/udevadm.calls\n' > "$root/usr/local/sbin/udevadm"
  chmod 755 "$root/usr/local/sbin/udevadm"

  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' > "$base/paths"
  # What the package brings that was not there before must be gone after the purge.
  while read -r p; do [ -e "$root$p" ] || echo "$p"; done < "$base/paths" > "$base/new"
  grep -q . "$base/new" || fail "every path of the package exists before it is installed"

  in_root dpkg -i /tmp/package.deb > "$base/install.log" 2>&1 || { cat "$base/install.log"; fail "dpkg -i"; }

  for f in /usr/bin/ZQDUpdateProgram /usr/bin/zqd-update /usr/lib/udev/rules.d/70-zqd-4400.rules \
           /usr/share/applications/zqd-updater.desktop /usr/share/metainfo/io.github.zqd.updater.metainfo.xml \
           /usr/share/icons/hicolor/scalable/apps/zqd-updater.svg /usr/share/man/man1/zqd-update.1.gz \
           /usr/share/man/man1/ZQDUpdateProgram.1.gz /usr/share/doc/zqd-updater/copyright; do
    [ -f "$root$f" ] || fail "$f not installed"
    in_root dpkg -S "$f" > /dev/null || fail "$f not owned by the package"
  done
  cmp -s "$root/usr/lib/udev/rules.d/70-zqd-4400.rules" "$src/packaging/70-zqd-4400.rules" || fail "the installed rule differs"
  grep -q 'usb:v7D2Ap0020d\*' "$root/usr/share/metainfo/io.github.zqd.updater.metainfo.xml" || fail "no modalias"
  grep -q 'GNU General Public License' "$root/usr/share/doc/zqd-updater/copyright" || fail "no licence"
  depends=$(in_root dpkg-query -W -f='${Depends}' zqd-updater)
  for d in libudev1 libsystemd0 libx11-6 fonts-liberation2 fonts-noto-cjk; do
    [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
  done
  find "$root/usr/bin/zqd-update" "$root/usr/lib/udev" "$root/usr/share/doc/zqd-updater" -perm -o+w | grep -q . \
    && fail "world-writable files"

  version=$(dpkg-deb -f "$deb" Version)
  out=$(in_root /usr/bin/zqd-update --version) || fail "zqd-update --version"
  [ "$out" = "zqd-update $version" ] || fail "zqd-update --version says '$out'"

  # The same version again runs the maintainer scripts as an upgrade does.
  in_root dpkg -i /tmp/package.deb > "$base/install.log" 2>&1 || { cat "$base/install.log"; fail "reinstall"; }
  expected=$'control --reload-rules\ntrigger --subsystem-match=hidraw --action=change'
  [ "$(cat "$root/tmp/udevadm.calls")" = "$expected"$'\n'"$expected" ] \
    || fail "udevadm after install and upgrade: $(cat "$root/tmp/udevadm.calls")"

  in_root dpkg --purge zqd-updater > "$base/purge.log" 2>&1 || { cat "$base/purge.log"; fail "dpkg --purge"; }
  [ "$(tail -n 1 "$root/tmp/udevadm.calls")" = "control --reload-rules" ] || fail "no reload after removal"
  in_root dpkg -L zqd-updater > /dev/null 2>&1 && fail "still known to dpkg after the purge"
  left=$(while read -r p; do [ -e "$root$p" ] && echo "$p"; done < "$base/new" || true)
  [ -z "$left" ] || fail "left after the purge: $left"
  ls "$root/var/lib/dpkg/info/" | grep -q '^zqd-updater\.' && fail "maintainer scripts left"
  echo "package check passed: installed $(wc -l < "$base/new") new paths, ran zqd-update $version, purged clean"
  exit 0
fi

deb=${1:?usage: Tests/package_check.sh PACKAGE.deb}
deb=$(realpath "$deb")
[ "$(id -u)" -eq 0 ] || { echo "package check: needs root (dpkg, mount)"; exit 1; }

echo "-- lintian"
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
grep -v 'running with root privileges' <<< "$report" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors"; exit 1; }

echo "-- install, use and purge in a throwaway root"
# The namespace's mounts go with it; only the empty mount point is left here.
base=$(mktemp -d)
trap 'rmdir "$base" 2> /dev/null || true' EXIT
unshare --mount --propagation private bash "$0" --inside "$deb" "$base"
