#!/usr/bin/env bash
# Runs one command inside a small QEMU guest that boots Debian's own kernel with
# a real USB stack (dummy_hcd, libcomposite, usb_f_hid, usbhid, hid-generic) and
# the host's systemd-udevd, so the command can create a USB HID gadget through
# configfs and talk to it through a real /dev/hidrawN.
#
#   bash Tests/gadget/vm.sh [--cache DIR] [--timeout SECONDS] GUEST_COMMAND [ARGS...]
#
# The guest's root is this machine's / (read-only over 9p), so GUEST_COMMAND is
# any host program or script, run as root in the current working directory with
# PATH, HOME=/tmp and LANG=C.UTF-8 (use `env NAME=VALUE cmd` for more). In the
# guest /tmp, /var/tmp and /run are empty tmpfs; this checkout is shared with
# the guest at its own path (read-only), wherever it lies, so a command and a
# working directory inside it work from any clone; ZQD_VM=1 is set.
# udevd reads extra rules from /run/udev/rules.d (then `udevadm control --reload`).
# The command's stdout and stderr are merged and streamed to this terminal.
#
# Exit status: the guest command's own; 124 when --timeout (default 600 s, from
# boot to power-off) ran out; 125 when the guest never reported an exit status
# (failed to boot, crashed, or the harness failed in the guest; the reason is
# printed); 2 for wrong usage.
#
# Installs what it needs from Debian (scripts/install-deps.sh --vm). The kernel
# package that linux-image-amd64 depends on is downloaded and unpacked, never
# installed; it, the uncompressed kernel and the initramfs are cached in
# --cache (default build/gadget-vm) so a second run neither downloads nor builds.
# QEMU runs under TCG: /dev/kvm on these machines cannot run a stock kernel.
set -euo pipefail

# Physical paths: the guest makes the checkout's mount point inside the
# initramfs, where an absolute symlink on the way would lead elsewhere.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
cache="$root/build/gadget-vm"
timeout=600

usage() { sed -n '7p' "${BASH_SOURCE[0]}" | sed 's/^#  *//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cache) [ $# -ge 2 ] || usage; cache=$2; shift 2 ;;
    --timeout)
      if [ $# -lt 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then usage; fi
      timeout=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage

say() { echo "vm.sh: $*" >&2; }
die() { say "$*"; exit 125; }

guest_init="$here/guest-init.sh"
# The guest finds its script through the kernel command line, which splits on spaces.
[[ $guest_init != *[[:space:]]* ]] || die "the repository path must not contain spaces: $root"

cwd=$(pwd -P)
case "$cwd/" in
  "$root"/*) ;;
  /tmp/* | /var/tmp/* | /run/*) die "the guest has its own $cwd; run from inside $root or from elsewhere" ;;
esac

start=$SECONDS
bash "$root/scripts/install-deps.sh" --vm

mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P)

# --- kernel, vmlinux and initramfs (cached) ---------------------------------

# The metapackage moves to a newer kernel with each Debian point release; follow
# the archive, but only ask apt's local lists so a cached run stays offline.
kernel_pkg() {
  apt-cache show --no-all-versions linux-image-amd64 2>/dev/null \
    | sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p' | head -n1
}
pkg=$(kernel_pkg || true)
if [ -z "$pkg" ]; then
  apt-get update -qq
  pkg=$(kernel_pkg || true)
fi
[ -n "$pkg" ] || die "cannot tell which kernel linux-image-amd64 depends on"
kver=${pkg#linux-image-}

# Modules the initramfs needs to reach the host's root, then the USB stack the
# guest loads once udevd runs. Each comes with its dependency closure.
boot_modules=(virtio_pci 9pnet_virtio 9p)
usb_modules=(dummy_hcd libcomposite usb_f_hid usbhid hid_generic)

# The initramfs's /init. Its text is part of the cache key, so editing it here
# rebuilds the initramfs instead of booting a stale one.
read -r -d '' init_script <<'EOF' || true
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
fail() { echo "vm init: $*"; echo o > /proc/sysrq-trigger; sleep 60; }
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mods=/lib/modules/$(uname -r)
while read -r m; do insmod "$mods/$m" || fail "insmod $m"; done < "$mods/boot.order"
arg() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" /proc/cmdline; }
guest_init=$(arg zqd_init)
src=$(arg zqd_src)
opts=trans=virtio,version=9p2000.L,msize=262144
# Nothing writes to the host's root while the guest runs, so caching it is safe
# and makes loading the host's programs much faster.
mount -t 9p -o "$opts,ro,cache=loose" hostroot /newroot || fail "cannot mount the host's root"
# Not /root: the repository may well be checked out there.
for d in tmp:1777 var/tmp:1777 run:0755; do
  mount -t tmpfs -o "mode=${d#*:}" tmpfs "/newroot/${d%:*}" || fail "cannot mount tmpfs on /${d%:*}"
done
# The checkout at its own path, also where a tmpfs above hides it (a clone in
# /tmp); the folder exists already anywhere else.
mkdir -p "/newroot$src" || fail "cannot make $src"
mount -t 9p -o "$opts,ro,cache=loose" checkout "/newroot$src" || fail "cannot mount the checkout at $src"
mkdir -p /newroot/run/zqd-vm/results
mount -t 9p -o "$opts" results /newroot/run/zqd-vm/results || fail "cannot mount the results share"
# The initramfs is freed by switch_root; the guest script still needs the modules.
cp -a /lib/modules /newroot/run/zqd-vm/modules
for d in proc sys dev; do mount --move "/$d" "/newroot/$d"; done
[ -f "/newroot$guest_init" ] || fail "no guest script at $guest_init"
exec switch_root /newroot /bin/bash "$guest_init"
EOF

# Topological order (dependencies first) of modules and their closures,
# as paths relative to the modules folder, read from modules.dep.
load_order() {   # load_order MODDIR NAME...
  local dir=$1; shift
  local -A path deps seen
  local line file rest n
  while IFS= read -r line; do
    file=${line%%:*}; rest=${line#*:}
    n=${file##*/}; n=${n%.ko}; n=${n//-/_}
    path[$n]=$file; deps[$n]=$rest
  done < "$dir/modules.dep"
  visit() {
    local n=$1 d
    [ -n "${seen[$n]:-}" ] && return 0
    seen[$n]=1
    [ -n "${path[$n]:-}" ] || { say "module $n not in $kver"; return 1; }
    for d in ${deps[$n]}; do d=${d##*/}; d=${d%.ko}; visit "${d//-/_}" || return 1; done
    echo "${path[$n]}"
  }
  for n in "$@"; do visit "$n" || return 1; done
}

key=$(printf '%s\n' "$init_script" "${boot_modules[*]}" "${usb_modules[*]}" | sha256sum | cut -c1-12)
vmlinux="$cache/vmlinux-$kver"
initramfs="$cache/initramfs-$kver-$key.cpio"

cached_deb() {
  local f
  for f in "$cache/${pkg}_"*.deb; do [ -f "$f" ] && echo "$f" && return 0; done
  return 0
}

prepare() {
  local deb tmp offs
  deb=$(cached_deb)
  if [ -z "$deb" ]; then
    say "downloading $pkg"
    # apt's download sandbox user cannot write into root's folders; the archive is trusted either way.
    (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >/dev/null)
    deb=$(cached_deb)
  fi
  [ -f "$vmlinux" ] && [ -f "$initramfs" ] && return 0

  tmp=$(mktemp -d "$cache/build.XXXXXX")
  build_tmp=$tmp
  say "unpacking $(basename "$deb")"
  dpkg-deb -x "$deb" "$tmp/x"

  if [ ! -f "$vmlinux" ]; then
    # QEMU boots an uncompressed kernel through its PVH entry point, skipping
    # the decompressor, which costs seconds under TCG.
    offs=$(LC_ALL=C grep -m1 -obUaP '\xfd7zXZ(?=\x00)' "$tmp/x/boot/vmlinuz-$kver") \
      || die "no xz stream in vmlinuz-$kver"
    # xz stops after the first stream, so the rest of the file is never read.
    xz -dc --single-stream < <(tail -c "+$((${offs%%:*} + 1))" "$tmp/x/boot/vmlinuz-$kver") > "$tmp/vmlinux"
    mv "$tmp/vmlinux" "$vmlinux"
  fi

  if [ ! -f "$initramfs" ]; then
    local mods="$tmp/x/lib/modules/$kver" ird="$tmp/ird" m boot usb
    # Debian ships the modules without modules.dep.
    busybox depmod -b "$tmp/x" "$kver"
    boot=$(load_order "$mods" "${boot_modules[@]}") || die "cannot resolve the boot modules"
    usb=$(load_order "$mods" "${usb_modules[@]}") || die "cannot resolve the USB modules"
    mkdir -p "$ird"/{bin,dev,proc,sys,newroot,"lib/modules/$kver"}
    cp /bin/busybox "$ird/bin/busybox"
    printf '%s\n' "$init_script" > "$ird/init"
    chmod 755 "$ird/init"
    for m in $boot $usb; do
      mkdir -p "$ird/lib/modules/$kver/$(dirname "$m")"
      cp "$mods/$m" "$ird/lib/modules/$kver/$m"
    done
    echo "$boot" > "$ird/lib/modules/$kver/boot.order"
    echo "$usb" > "$ird/lib/modules/$kver/usb.order"
    # Left uncompressed: unpacking a compressed one is slow under TCG.
    (cd "$ird" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) > "$tmp/initramfs"
    mv "$tmp/initramfs" "$initramfs"
  fi
  rm -rf "$tmp"
  build_tmp=
}

build_tmp=
trap '[ -z "$build_tmp" ] || rm -rf "$build_tmp"' EXIT
# Two runs at once share the cache; the second waits for the first to build.
exec 9>"$cache/.lock"
flock 9
prepare
flock -u 9
# Images of an earlier harness or kernel are dead weight, but a run started
# just before may not have handed its image to QEMU yet: spare recent ones.
find "$cache" -maxdepth 1 -mmin +60 \( -name 'initramfs-*.cpio' -o -name 'vmlinux-*' -o -name 'linux-image-*.deb' \) \
  ! -name "$(basename "$initramfs")" ! -name "$(basename "$vmlinux")" ! -name "$(basename "$(cached_deb)")" -delete
say "kernel $kver ($(dpkg-deb -f "$(cached_deb)" Version)); ready after $((SECONDS - start)) s"

# --- boot ------------------------------------------------------------------

results=$(mktemp -d "${TMPDIR:-/tmp}/zqd-vm.XXXXXX")
qemu_pid=
cleanup() {
  [ -z "$build_tmp" ] || rm -rf "$build_tmp"
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
  rm -rf "$results"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

{
  printf 'cd -- %q || return 1\n' "$cwd"
  printf 'cmd=('; printf '%q ' "$@"; printf ')\n'
} > "$results/job"

boot_start=$SECONDS
# The serial console carries the guest command's output (the guest turns off
# its CR-before-LF); the kernel stays quiet on it. panic=-1 with -no-reboot
# turns any guest crash into QEMU exiting. timeout(1) runs in its own process
# group, so an interrupt reaches QEMU only through cleanup().
timeout -k 5 "$timeout" qemu-system-x86_64 \
  -accel tcg -cpu max -smp 1 -m 1024 \
  -nodefaults -no-user-config -display none -no-reboot \
  -serial stdio \
  -kernel "$vmlinux" -initrd "$initramfs" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 zqd_init=$guest_init zqd_src=$root" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$root,mount_tag=checkout,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$results,mount_tag=results,security_model=none" \
  < /dev/null 2> "$results/qemu.stderr" &
qemu_pid=$!
qrc=0
wait "$qemu_pid" || qrc=$?
qemu_pid=
elapsed=$((SECONDS - boot_start))

timing=""
[ -f "$results/timing" ] && timing=" ($(cat "$results/timing"))"
if [ -s "$results/exit-code" ]; then
  rc=$(cat "$results/exit-code")
  say "guest command exited with $rc; guest ran ${elapsed} s$timing"
  exit "$rc"
fi
[ -s "$results/qemu.stderr" ] && sed 's/^/qemu: /' "$results/qemu.stderr" >&2
[ -s "$results/harness-error" ] && say "in the guest: $(cat "$results/harness-error")"
if [ "$qrc" = 124 ]; then
  say "timed out after $timeout s; QEMU killed, the guest command reported no exit status"
  exit 124
fi
die "the guest stopped after ${elapsed} s without reporting the command's exit status$timing"
