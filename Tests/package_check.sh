#!/usr/bin/env bash
# Checks the Debian package for real: lintian (errors and warnings fail), then installs it
# into a throwaway root, checks what landed where, runs zqd-update however a
# user starts it, opens the window as the menu entry does (Xvfb), reinstalls
# the package as an upgrade does, purges it and checks that nothing is left.
# Needs root.
#   Tests/package_check.sh [--no-lintian] dist/zqd-updater_<version>_<arch>.deb [UPDATE-FILE]
# --no-lintian: for a package built on another release (Debian 12's, checked on
# Debian 13, whose lintian calls its files under /lib aliased locations).
# A package whose version names firmware (+fw1.05) must carry the update file,
# name its version in the description, and its window must get past the
# update-file screen; UPDATE-FILE, when given, is the file it was built with
# (scripts/package.sh --update-file) and must be the one it carries. Any other
# package must hold no update file and say so. ZQD_PACKAGE_SHOTS=DIR keeps the
# window's screens there.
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
  deb=$1 base=$2 update_file=${3:-}
  root=$base/root
  src=$(cd "$(dirname "$0")/.." && pwd)

  mount -t tmpfs tmpfs "$base"
  mkdir -p "$base/upper" "$base/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root"
  mount --bind /proc "$root/proc"
  mount --rbind /dev "$root/dev"
  in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
  fail() { echo "FAIL: $*"; exit 1; }
  # Whatever ends the check, the window and its X server end with it.
  app= xvfb=
  stop() { for p in $app $xvfb; do kill "$p" 2> /dev/null && wait "$p" 2> /dev/null; done; true; }
  trap stop EXIT

  cp "$deb" "$root/tmp/package.deb"
  version=$(dpkg-deb -f "$deb" Version)
  description=$(dpkg-deb -f "$deb" Description)
  firmware=
  [[ $version != *+fw* ]] || firmware=${version##*+fw}
  # A running udev as far as the maintainer scripts can tell.
  mkdir -p "$root/run/udev" "$root/usr/local/sbin"
  printf '#!/bin/sh\necho "$*" >> /tmp/udevadm.calls\n' > "$root/usr/local/sbin/udevadm"
  chmod 755 "$root/usr/local/sbin/udevadm"

  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' > "$base/paths"
  # What the package brings that was not there before must be gone after the purge.
  while read -r p; do [ -e "$root$p" ] || echo "$p"; done < "$base/paths" > "$base/new"
  grep -q . "$base/new" || fail "every path of the package exists before it is installed"

  # The rule lies where the debhelper of the release that built the package
  # put it (/lib/udev/rules.d on Debian 12, /usr/lib/udev/rules.d on 13),
  # both of them folders udev reads.
  rule=$(grep -E '^(/usr)?/lib/udev/rules\.d/70-zqd-4400\.rules$' "$base/paths" || true)
  [ "$(wc -w <<< "$rule")" = 1 ] || fail "not one udev rule in a folder udev reads: '$rule'"

  in_root dpkg -i /tmp/package.deb > "$base/install.log" 2>&1 || { cat "$base/install.log"; fail "dpkg -i"; }

  private=/usr/lib/zqd-updater
  for f in /usr/bin/ZQDUpdateProgram /usr/bin/zqd-update $private/ZQDUpdateProgram $private/zqd-update \
           "$rule" \
           /usr/share/applications/zqd-updater.desktop /usr/share/metainfo/io.github.zqd.updater.metainfo.xml \
           /usr/share/icons/hicolor/scalable/apps/zqd-updater.svg /usr/share/man/man1/zqd-update.1.gz \
           /usr/share/man/man1/ZQDUpdateProgram.1.gz /usr/share/doc/zqd-updater/copyright \
           /usr/share/doc/zqd-updater/README.Debian; do
    [ -f "$root$f" ] || fail "$f not installed"
    in_root dpkg -S "$f" > /dev/null || fail "$f not owned by the package"
  done
  for p in ZQDUpdateProgram zqd-update; do
    [ "$(readlink "$root/usr/bin/$p")" = "../lib/zqd-updater/$p" ] || fail "/usr/bin/$p does not link to $private/$p"
  done
  cmp -s "$root$rule" "$src/packaging/70-zqd-4400.rules" || fail "the installed rule differs"
  # README.Debian and both manual pages name the rule where it lies.
  for doc in /usr/share/doc/zqd-updater/README.Debian /usr/share/man/man1/zqd-update.1.gz /usr/share/man/man1/ZQDUpdateProgram.1.gz; do
    zcat -f "$root$doc" | grep -F "$rule" > /dev/null || fail "$doc does not name $rule"
  done
  grep -q 'usb:v7D2Ap0020d\*' "$root/usr/share/metainfo/io.github.zqd.updater.metainfo.xml" || fail "no modalias"
  grep -q 'GNU General Public License' "$root/usr/share/doc/zqd-updater/copyright" || fail "no licence"
  depends=$(in_root dpkg-query -W -f='${Depends}' zqd-updater)
  for d in libudev1 libsystemd0 libx11-6 'fonts-liberation (>= 1:2) | fonts-liberation2'; do
    [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
  done
  # The CJK fonts serve four languages of twelve: recommended, not required.
  [[ $depends != *fonts-noto-cjk* ]] || fail "Depends on fonts-noto-cjk: $depends"
  [ "$(in_root dpkg-query -W -f='${Recommends}' zqd-updater)" = fonts-noto-cjk ] || fail "fonts-noto-cjk not recommended"
  # Not "find | grep -q": under pipefail a grep that stops at the first match
  # fails the pipeline, and the finding would go unreported.
  writable=$(find "$root$private" "$root$rule" "$root/usr/share/doc/zqd-updater" -perm -o+w)
  [ -z "$writable" ] || fail "world-writable files: $writable"

  # The program's version is the package's up to the first "+" (a later
  # packaging of the same program, +pkg2; the firmware, +fw1.05).
  out=$(in_root /usr/bin/zqd-update --version) || fail "zqd-update --version"
  [ "$out" = "zqd-update ${version%%+*}" ] || fail "zqd-update --version says '$out', the package is $version"
  # So do the AppStream metadata's release and the window's manual page, both
  # written by the build from the same version.
  metainfo=$root/usr/share/metainfo/io.github.zqd.updater.metainfo.xml
  grep -qF "<release version=\"${version%%+*}\"" "$metainfo" \
    || fail "the metadata's release is not ${version%%+*}: $(grep '<release ' "$metainfo")"
  header=$(zcat "$root/usr/share/man/man1/ZQDUpdateProgram.1.gz" | sed -n 1p)
  [[ $header == *" \"zqd-updater ${version%%+*}\" "* ]] || fail "ZQDUpdateProgram(1) is not of ${version%%+*}: $header"

  # The firmware: in the package's version and description, owned by the
  # package, and found by zqd-update however it is started.
  if [ -n "$firmware" ]; then
    [[ $firmware =~ ^[0-9]\.[0-9][0-9]$ ]] || fail "version $version names no firmware version"
    [[ $description == *"firmware Ver. $firmware"* ]] || fail "description names no firmware: $description"
    in_root dpkg -S $private/ZQD-4400_UP.upd > /dev/null || fail "the update file is not the package's"
    if [ -n "$update_file" ]; then
      cmp -s "$root$private/ZQD-4400_UP.upd" "$update_file" || fail "the packed update file differs from $update_file"
    fi
    for start in zqd-update /usr/bin/zqd-update $private/zqd-update; do
      out=$(in_root "$start" check 2>&1) || fail "'$start check' failed: $out"
      [[ $out == "$private/ZQD-4400_UP.upd"$'\n'"version: $firmware"$'\n'* ]] || fail "'$start check' says: $out"
    done
  else
    [[ $description == *"holds no firmware"* ]] || fail "$version, '$description': the package does not say it holds no firmware"
    grep -q 'holds no firmware' "$root/usr/share/doc/zqd-updater/README.Debian" || fail "README.Debian does not say the package holds no firmware"
    grep -qx "$private/ZQD-4400_UP.upd" "$base/paths" && fail "a package without firmware in its version carries $private/ZQD-4400_UP.upd"
    [ ! -e "$root$private/ZQD-4400_UP.upd" ] || fail "$private/ZQD-4400_UP.upd exists after installing a package without firmware"
  fi
  # Upgrades: the first package, 0.0.0.1, had the same program in the old
  # layout, and test builds of the new layout were 0.0.0.1+fw1.05; this one
  # must order after both (or apt keeps the old one as "already the newest
  # version"). Firmware orders a package after the same packaging without it
  # and after older firmware, and before the next packaging or program.
  while read -r older newer; do
    dpkg --compare-versions "$older" lt "$newer" || fail "dpkg orders $older after $newer"
  done <<< "0.0.0.1 $version
0.0.0.1+fw1.05 $version
0.0.0.1 0.0.0.1+pkg2
0.0.0.1+pkg2 0.0.0.1+pkg2+fw1.05
0.0.0.1+pkg2+fw1.05 0.0.0.1+pkg2+fw1.10
0.0.0.1+pkg2+fw1.99 0.0.0.1+pkg3
0.0.0.1+pkg2+fw1.99 0.0.0.2
0.0.0.2 0.0.0.2+fw0.01"

  # The window as the menu entry starts it: its Exec line, under Xvfb. Its
  # class is the entry's StartupWMClass and it carries an icon. Without a
  # controller OK leads to the not-connected screen (the instructions, text
  # below the first line); with the update file missing it writes why and
  # shows the update-file screen (one line of text) instead.
  entry=$root/usr/share/applications/zqd-updater.desktop
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  # Started without a function around them, so that $! is the process itself.
  chroot "$root" env -i PATH=/usr/bin:/bin sh -c 'exec Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp 5> /tmp/display' > /dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$root/tmp/display" ] && break; sleep 0.1; done
  [ -s "$root/tmp/display" ] || fail "Xvfb did not start"
  x_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DISPLAY=":$(cat "$root/tmp/display")"
         HOME=/root DBUS_SESSION_BUS_ADDRESS=disabled:)
  in_x() { chroot "$root" "${x_env[@]}" "$@"; }
  window() { in_x xdotool search --onlyvisible --name "Updater Program" 2> /dev/null | head -n 1 || true; }
  ink() { in_x python3 /tmp/xshot.py "$1" --ink 105 50 400 115; }
  cp "$src/Tests/support/xshot.py" "$root/tmp/xshot.py"
  shots=${ZQD_PACKAGE_SHOTS:-}
  shot() { [ -z "$shots" ] || { in_x python3 /tmp/xshot.py "$1" "/tmp/$2.png" && cp "$root/tmp/$2.png" "$shots/"; }; }
  # open_window NAME: starts the entry's command, presses OK, and sets w (the
  # window) and after (the ink below the first line of the screen that follows).
  open_window() {
    chroot "$root" "${x_env[@]}" sh -c "exec $exec_line" 2> "$root/tmp/$1.err" &
    app=$!
    w=
    for _ in $(seq 200); do w=$(window); [ -n "$w" ] && break; sleep 0.1; done
    [ -n "$w" ] || fail "$1: no window"
    sleep 0.5
    shot "$w" "$1-language"
    local before attempt
    before=$(ink "$w")
    # A click while the window is still being mapped can be lost: press again
    # only while the language screen is still there.
    # A click that took is waited for as long as a busy machine needs to
    # redraw; one that is still without effect after that was lost.
    for attempt in 1 2 3; do
      in_x xdotool mousemove --window "$w" 350 140 click 1
      for _ in $(seq 100); do
        after=$(ink "$w")
        [ "$after" != "$before" ] && break
        sleep 0.1
      done
      [ "$after" != "$before" ] && break
    done
    shot "$w" "$1-after-ok"
  }
  # The right-hand button of both screens ends the program.
  close_window() {
    in_x xdotool mousemove --window "$w" 350 140 click 1
    for _ in $(seq 100); do kill -0 "$app" 2> /dev/null || break; sleep 0.1; done
    kill -0 "$app" 2> /dev/null && fail "the window did not quit"
    wait "$app" || fail "the window ended with status $?"
    app=
  }

  open_window firmware
  class=$(in_x xprop -id "$w" WM_CLASS)
  [ "$class" = "WM_CLASS(STRING) = \"$wm_class\", \"$wm_class\"" ] || fail "window class $class, the entry says $wm_class"
  icon=$(in_x xprop -id "$w" -notype -f _NET_WM_ICON 32c _NET_WM_ICON)
  [[ $icon == "_NET_WM_ICON = 128, 128, "* ]] || fail "no 128-pixel icon: ${icon:0:80}"
  [ "$(tr ',' '\n' <<< "${icon#*= }" | awk '$1 >= 4278190080' | wc -l)" -gt 2000 ] || fail "the icon is (almost) transparent"
  close_window
  if [ -n "$firmware" ]; then
    [ "$after" -gt 200 ] || fail "the window did not get past the update-file screen (ink $after): $(cat "$root/tmp/firmware.err")"
    grep -q 'ZQD-4400_UP.upd' "$root/tmp/firmware.err" && fail "the window refused the update file: $(cat "$root/tmp/firmware.err")"
    mv "$root$private/ZQD-4400_UP.upd" "$root/tmp/hidden.upd"
  fi

  open_window missing
  close_window
  [ "$after" -lt 50 ] || fail "no update-file screen without the file (ink $after)"
  [ "$(cat "$root/tmp/missing.err")" = "ZQDUpdateProgram: $private/ZQD-4400_UP.upd: the file does not exist" ] \
    || fail "standard error without the update file: $(cat "$root/tmp/missing.err")"
  [ -z "$firmware" ] || mv "$root/tmp/hidden.upd" "$root$private/ZQD-4400_UP.upd"
  app=
  stop
  xvfb=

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
  scripts=$(find "$root/var/lib/dpkg/info/" -name 'zqd-updater.*')
  [ -z "$scripts" ] || fail "maintainer scripts left: $scripts"
  echo "package check passed: installed $(wc -l < "$base/new") new paths, ran zqd-update and the window of $version, purged clean"
  exit 0
fi

usage() { echo "usage: Tests/package_check.sh [--no-lintian] PACKAGE.deb [UPDATE-FILE]" >&2; exit 2; }
lintian=1
[ "${1:-}" != --no-lintian ] || { lintian=0; shift; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
deb=$(realpath "$1")
dpkg-deb -f "$deb" Version > /dev/null 2>&1 || { echo "package check: $1 is not a Debian package" >&2; exit 2; }
update_file=
if [ $# -eq 2 ]; then
  # A second package (dist/*.deb) is no update file: one package at a time.
  if dpkg-deb -f "$2" Version > /dev/null 2>&1; then
    echo "package check: $2 is a Debian package, not an update file; check one package at a time" >&2; exit 2
  fi
  [ -f "$2" ] || { echo "package check: $2: the update file does not exist" >&2; exit 2; }
  update_file=$(realpath "$2")
  [[ $(dpkg-deb -f "$deb" Version) == *+fw* ]] \
    || { echo "package check: $1 carries no firmware, so it cannot be compared with $2" >&2; exit 2; }
fi
[ "$(id -u)" -eq 0 ] || { echo "package check: needs root (dpkg, mount)"; exit 1; }

if [ $lintian -eq 1 ]; then
  echo "-- lintian $(lintian --version | sed 's/^Lintian v//')"
  status=0
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  grep -v 'running with root privileges' <<< "$report" || true
  [ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors or warnings"; exit 1; }
else
  echo "-- lintian left out: the package was built for another release, whose lintian judges it"
fi

echo "-- install, use and purge in a throwaway root"
# The namespace's mounts go with it; only the empty mount point is left here.
base=$(mktemp -d)
trap 'rmdir "$base" 2> /dev/null || true' EXIT
unshare --mount --propagation private bash "$0" --inside "$deb" "$base" "$update_file"
