#!/usr/bin/env bash
# The Debian 13 leg of the test command, run from a Debian 12 (or 13) machine:
# makes a Debian 13 (trixie) root with debootstrap from Debian's archive,
# installs the dependencies there with scripts/install-deps.sh --no-vm, and
# inside it builds the plain tree (warnings as errors, build-debian13/), runs
# the whole suite, builds both kinds of Debian package and checks them
# (Tests/package_tests.sh, packages in build-debian13/dist/), then checks that
# the package built on this machine installs and runs there too.
#
#   scripts/debian13.sh [--root DIR] [--fresh] [--host-package DEB UPDATE-FILE]
#   scripts/debian13.sh [--root DIR] [--fresh] --prepare
#   scripts/debian13.sh [--root DIR] [--fresh] --run COMMAND [ARGS...]
#
# --root DIR   where the root lives (default /var/cache/zqd-updater/debian13,
#              or $ZQD_DEBIAN13_ROOT). A complete root there is reused, which
#              saves the debootstrap and most of the package installation;
#              one that was never finished is made anew. One run at a time
#              uses it (a lock beside it).
# --fresh      make the root anew even when one is there.
# --host-package DEB UPDATE-FILE
#              the package with firmware this machine built and the update
#              file it carries (scripts/test.sh passes its own). Without it
#              the leg builds one here first with scripts/package.sh.
# --prepare    only makes the root and installs the dependencies there (the
#              test command starts that early, beside its own builds).
# --run        makes the root ready as --prepare does, then runs COMMAND in
#              it, in the checkout, with the same mounts and environment as
#              the leg (try a build there: --run bash).
#
# Needs root (through sudo otherwise). The checkout is bind-mounted into the
# root at its own physical path, so any clone works (under /tmp, in a home
# folder of mode 0700). Everything runs in a mount namespace of its own: its
# mounts are invisible outside and vanish with it however the leg ends, and
# a trap unmounts them before anything is removed. The root's /tmp is a fresh
# tmpfs each run; the tests get TMPDIR=build-debian13/tmp.
#
# Exit status: 0 when everything passed; otherwise the failing step's, and
# when the root cannot be made the reason is printed.
set -euo pipefail

suite=trixie
archive=http://deb.debian.org/debian
build_dir=build-debian13

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$src"
export ZQD_LEG_START=${ZQD_LEG_START:-$(date +%s)}
say() { echo "debian13: $*"; }
die() { echo "debian13: $*" >&2; exit 1; }
at() { echo "$(( $(date +%s) - ZQD_LEG_START ))s"; }
# phase NAME COMMAND...: runs one step and says how long it took.
phase() {
  local name=$1 start
  shift
  start=$(date +%s)
  say "== $name"
  "$@"
  say "-- $name: $(( $(date +%s) - start ))s (at $(at))"
}

# --- inside the root ---------------------------------------------------------

if [ "${1:-}" = --inside ]; then
  mode=$2
  shift 2
  export ZQD_BUILD_DIR=$build_dir ZQD_DIST_DIR=$build_dir/dist
  mkdir -p "$build_dir/tmp"
  export TMPDIR=$src/$build_dir/tmp
  say "inside $(. /etc/os-release && echo "$PRETTY_NAME"), $(nproc) cores"

  deps() {
    local log=$build_dir/install-deps.log
    # A reused root may hold an installation that an earlier run was stopped
    # in: what dpkg can finish it finishes, and apt mends what it cannot.
    if ! { { dpkg --configure -a || DEBIAN_FRONTEND=noninteractive apt-get -y -f install; } \
           && bash scripts/install-deps.sh --no-vm; } > "$log" 2>&1; then
      tail -n 30 "$log"
      die "scripts/install-deps.sh --no-vm failed in the root (all of it in $log; a root that an interrupted run left broken is made anew by scripts/debian13.sh --fresh --prepare)"
    fi
    grep -E 'newly installed' "$log" || echo "everything was installed already"
  }
  plain_build() {
    local dir
    dir=$(bash scripts/configure.sh plain)
    cmake --build "$dir" -j "$(nproc)"
  }
  whole_suite() { ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"; }
  packages_here() { bash Tests/package_tests.sh > /dev/null; }
  host_package() { bash Tests/package_check.sh --no-lintian "$host_deb" "$host_update_file"; }

  phase "dependencies (scripts/install-deps.sh --no-vm)" deps
  case $mode in
    prepare) exit 0 ;;
    run) exec "$@" ;;
  esac
  host_deb=$1 host_update_file=$2
  phase "plain build ($build_dir, warnings as errors)" plain_build
  phase "the suite (ctest)" whole_suite
  phase "the Debian packages built and checked here" packages_here
  phase "the package built on the host, installed and run here" host_package
  exit 0
fi

# --- on the host ---------------------------------------------------------------

usage() { grep '^#   scripts/debian13.sh' "$0" | sed 's/^#  *//' >&2; exit 2; }
root_dir=${ZQD_DEBIAN13_ROOT:-/var/cache/zqd-updater/debian13}
fresh=0 mode=leg run=() host_deb= host_update_file=
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --root) [ $# -ge 2 ] || usage; root_dir=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --prepare) mode=prepare; shift ;;
    --run) [ $# -ge 2 ] || usage; mode=run; shift; run=("$@"); break ;;
    --host-package) [ $# -ge 3 ] || usage; host_deb=$(realpath "$2"); host_update_file=$(realpath "$3"); shift 3 ;;
    *) usage ;;
  esac
done

if [ -z "${ZQD_DEBIAN13_NS:-}" ]; then
  # The path goes into mount options (the package check's overlay), where a
  # comma or a colon separates them.
  [[ $src != *[[:space:],:]* ]] || die "the checkout's path must not contain spaces, commas or colons: $src"
  # What this machine has to offer: debootstrap, and the package it built
  # (made here, as the invoking user, when none is given).
  bash scripts/install-deps.sh --no-vm
  if [ -z "$host_deb" ] && [ $mode = leg ]; then
    say "== the package of this machine (scripts/package.sh in build/)"
    build=$(bash scripts/configure.sh plain)
    cmake --build "$build" --target zqd-makeupd > /dev/null
    mkdir -p "$build/tmp/debian13-host"
    host_update_file=$src/$build/tmp/debian13-host/ZQD-4400_UP.upd
    "$build/Tools/zqd-makeupd" -o "$host_update_file" --version 105 --section 0=20000 --section 1=300,skip --section 2=9000 > /dev/null
    host_deb=$(bash scripts/package.sh --update-file "$host_update_file")
    args+=(--host-package "$host_deb" "$host_update_file")
    say "-- built $host_deb (at $(at))"
  fi
  if [ $mode = leg ] && ! { [ -f "$host_deb" ] && [ -f "$host_update_file" ]; }; then
    die "no such package or update file: $host_deb $host_update_file"
  fi
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  command -v unshare > /dev/null || die "cannot make the Debian 13 root: no unshare (util-linux)"
  # The mounts below live in this namespace alone.
  exec $SUDO env ZQD_DEBIAN13_NS=1 ZQD_LEG_START="$ZQD_LEG_START" TERM="${TERM:-dumb}" \
    unshare --mount --propagation private bash "$src/scripts/debian13.sh" --root "$root_dir" "${args[@]}"
fi

[ "$(id -u)" -eq 0 ] || die "needs root"
command -v debootstrap > /dev/null || die "cannot make the Debian 13 root: debootstrap is not installed"
mkdir -p "$(dirname "$root_dir")"
root_dir=$(realpath -m "$root_dir")
[ "$root_dir" != / ] || die "--root / is this machine's own root"
case "$src/" in "$root_dir"/*) die "the root ($root_dir) must not hold the checkout ($src)" ;; esac
case "$root_dir/" in "$src"/*) die "the root ($root_dir) must lie outside the checkout ($src): package builds walk the whole checkout" ;; esac
made=$root_dir.made
debootstrap_log=$root_dir.debootstrap.log

# Anything mounted at or under the root, as this namespace sees it.
mounts_below() { findmnt -rn -o TARGET | awk -v r="$root_dir" '$0 == r || index($0, r "/") == 1' | sort -r; }
# Only a root this script began (its debootstrap log lies beside it) is
# removed, never a folder that --root happened to name.
remove_root() {
  [ -f "$debootstrap_log" ] || [ -z "$(ls -A "$root_dir")" ] \
    || die "$root_dir is not a root this script made (no $debootstrap_log): remove it yourself or give another --root"
  [ -z "$(mounts_below)" ] || die "not removing $root_dir: mounted below it: $(mounts_below | tr '\n' ' ')"
  say "removing the unfinished or earlier root $root_dir"
  rm -rf --one-file-system "$root_dir" "$made"
}

exec 9> "$root_dir.lock"
if ! flock -n 9; then
  say "waiting for another run that uses $root_dir"
  # Long enough for another run's whole leg; a lock held longer is a stray
  # holder (a shell left open with --run), named here rather than waited on.
  flock -w 3600 9 || die "another process has held $root_dir.lock for an hour: $(fuser "$root_dir.lock" 2> /dev/null | xargs -r ps -o pid=,args= -p)"
fi
leftover=$(mounts_below)
[ -z "$leftover" ] || die "something else is mounted below $root_dir: $(tr '\n' ' ' <<< "$leftover")- unmount it or give another --root"

# --- the root ----------------------------------------------------------------

make_root() {
  # A root removed by hand leaves its marker behind.
  if [ $fresh -eq 1 ] || [ ! -f "$made" ] || [ ! -f "$root_dir/etc/os-release" ]; then
    [ ! -e "$root_dir" ] || remove_root
    mkdir -p "$root_dir"
    say "debootstrap --variant=minbase $suite $root_dir $archive (log: $debootstrap_log)"
    # In the background and waited for, so that a signal reaches the trap,
    # which stops it, at once.
    debootstrap --variant=minbase "$suite" "$root_dir" "$archive" > "$debootstrap_log" 2>&1 &
    debootstrap_pid=$!
    local status=0
    wait "$debootstrap_pid" || status=$?
    debootstrap_pid=
    if [ $status -ne 0 ]; then
      tail -n 15 "$debootstrap_log" >&2
      [ ! -f "$root_dir/debootstrap/debootstrap.log" ] || tail -n 15 "$root_dir/debootstrap/debootstrap.log" >&2
      die "cannot make the Debian 13 root: debootstrap $suite from $archive failed (above; $debootstrap_log)"
    fi
    # A throwaway root: no daemon starts from a package's scripts, dpkg does
    # not wait for the disk, and man-db does not index every page it meets.
    printf '#!/bin/sh\nexit 101\n' > "$root_dir/usr/sbin/policy-rc.d"
    chmod 755 "$root_dir/usr/sbin/policy-rc.d"
    echo force-unsafe-io > "$root_dir/etc/dpkg/dpkg.cfg.d/zqd-unsafe-io"
    echo 'man-db man-db/auto-update boolean false' | chroot "$root_dir" debconf-set-selections
    echo "$suite $archive $(date -u +%FT%TZ)" > "$made"
  else
    say "reusing the root $root_dir (made $(cut -d' ' -f3 "$made"); --fresh makes it anew)"
  fi
  [ "$(. "$root_dir/etc/os-release" && echo "$VERSION_CODENAME")" = "$suite" ] \
    || die "$root_dir is no $suite root: $(grep PRETTY_NAME "$root_dir/etc/os-release")"
  cp /etc/resolv.conf "$root_dir/etc/resolv.conf"
}
# --- mounts, and their removal whatever happens ------------------------------

mounted=() created=() debootstrap_pid=
cleanup() {
  local status=$? m pid pids
  set +e
  # A debootstrap stopped half-way leaves no complete root behind: the next
  # run makes it anew.
  [ -z "$debootstrap_pid" ] || kill "$debootstrap_pid" 2> /dev/null
  # Whatever the leg left running in the root (an X server, a bus) holds its mounts.
  in_root() { find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root_dir" 2> /dev/null | cut -d/ -f3; }
  pids=$(in_root)
  if [ -n "$pids" ]; then
    kill $pids 2> /dev/null
    for _ in $(seq 50); do
      pids=$(in_root)
      [ -z "$pids" ] && break
      sleep 0.1
    done
    [ -z "$pids" ] || kill -9 $pids 2> /dev/null
  fi
  for (( i = ${#mounted[@]} - 1; i >= 0; i-- )); do
    m=${mounted[i]}
    umount "$m" 2> /dev/null || umount -l "$m" || echo "debian13: cannot unmount $m" >&2
  done
  for (( i = ${#created[@]} - 1; i >= 0; i-- )); do rmdir "${created[i]}" 2> /dev/null; done
  [ -z "$(mounts_below)" ] || { echo "debian13: still mounted: $(mounts_below | tr '\n' ' ')" >&2; status=1; }
  # Files the root made in a user's checkout go back to the checkout's owner.
  [ ! -d "$src/$build_dir" ] || chown -R --from=0:0 "$(stat -c %u:%g "$src")" "$src/$build_dir"
  # As does what a package build stopped half-way leaves in debian/.
  chown -R --from=0:0 "$(stat -c %u:%g "$src")" "$src/debian"
  say "the leg ended with status $status at $(at)"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
phase "the Debian 13 root" make_root

bind() {   # bind SOURCE TARGET [mount options...]
  local from=$1 to=$2
  shift 2
  mount "$@" "$from" "$to" || die "cannot mount $from on $to"
  mounted+=("$to")
}
# mount_point PATH: makes PATH inside the root, refusing a way out of it
# through a symlink, and remembers what it made.
mount_point() {
  local path=$1 part=$root_dir rest=${1#"$root_dir"}
  [ "$(realpath -m "$path")" = "$path" ] || die "$path leads out of the root"
  local IFS=/
  for d in $rest; do
    [ -n "$d" ] || continue
    part=$part/$d
    [ -d "$part" ] || { mkdir "$part" && created+=("$part"); }
  done
}

# The root a mount point of its own: inside it, the package check's own
# namespace makes "/" private, which only a mount point can be.
bind "$root_dir" "$root_dir" --bind
bind /proc "$root_dir/proc" --bind
bind /sys "$root_dir/sys" --bind
bind /dev "$root_dir/dev" --bind
bind /dev/pts "$root_dir/dev/pts" --bind
bind tmpfs "$root_dir/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev
bind tmpfs "$root_dir/tmp" -t tmpfs -o mode=1777,nosuid,nodev
mount_point "$root_dir$src"
bind "$src" "$root_dir$src" --bind

inside=("$mode")
case $mode in
  run) inside+=("${run[@]}") ;;
  leg)
    mkdir -p "$build_dir/host-package"
    rm -f "$build_dir/host-package/"*
    cp "$host_deb" "$host_update_file" "$build_dir/host-package/"
    inside+=("$src/$build_dir/host-package/$(basename "$host_deb")" "$src/$build_dir/host-package/$(basename "$host_update_file")") ;;
esac
in_chroot=(chroot "$root_dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ZQD_LEG_START="$ZQD_LEG_START"
  bash "$src/scripts/debian13.sh" --inside "${inside[@]}")
if [ $mode = run ]; then
  # In the foreground: the command may want the terminal.
  "${in_chroot[@]}"
else
  # In the background and waited for, so that a signal reaches the trap at
  # once (bash runs traps only between commands).
  "${in_chroot[@]}" &
  wait $!
  say "passed (at $(at))"
fi
