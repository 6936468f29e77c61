#!/bin/bash
# PID 1 of the guest that Tests/gadget/vm.sh boots, run from the host's root
# (read-only over 9p). Brings up udevd and the USB stack, runs the job the host
# left in the results share, records its exit status there and powers off.
# Whatever goes wrong, the guest must power off: a PID 1 that exits panics the
# kernel, which QEMU (-no-reboot) also ends on, but without a reason.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
results=/run/zqd-vm/results
modules=/run/zqd-vm/modules/$(uname -r)

uptime_s() { cut -d' ' -f1 /proc/uptime; }
t_init=$(uptime_s)

# The kernel's own "Power down" line would trail the command's output.
off() { sync; echo 0 > /proc/sys/kernel/printk; busybox poweroff -f; sleep 60; }
fail() {
  echo "vm guest: $*" | tee "$results/harness-error" >&2
  off
}

# The host reads the console through a pipe or a log: plain LF line ends.
stty -F /dev/console -onlcr 2>/dev/null || true

mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts || fail "cannot mount devpts"
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || fail "cannot mount /dev/shm"

# libudev monitors hear udevd's events, not the kernel's: udevd must run before
# the first USB device appears.
/lib/systemd/systemd-udevd --daemon > /run/zqd-vm/udevd.log 2>&1 \
  || fail "systemd-udevd did not start: $(cat /run/zqd-vm/udevd.log)"
udevadm control --ping || fail "systemd-udevd does not answer: $(cat /run/zqd-vm/udevd.log)"
t_udevd=$(uptime_s)

while read -r m; do
  args=()
  # Full speed, like the controller; dummy_hcd would otherwise offer high speed.
  [ "${m##*/}" = dummy_hcd.ko ] && args=(is_high_speed=0)
  busybox insmod "$modules/$m" "${args[@]}" || fail "insmod $m ${args[*]}"
done < "$modules/usb.order"
# configfs is a module here, loaded above for libcomposite.
mount -t configfs configfs /sys/kernel/config || fail "cannot mount configfs"

t_modules=$(uptime_s)
udevadm trigger --action=add || fail "udevadm trigger failed"
udevadm settle --timeout=60 || fail "udevadm settle timed out"
t_ready=$(uptime_s)

[ -r "$results/job" ] || fail "no job from the host"
cmd=()
# shellcheck disable=SC1091 # written by vm.sh: a cd and the command as an array
. "$results/job" || fail "cannot enter the host's working directory"
[ ${#cmd[@]} -gt 0 ] || fail "empty command"

t_cmd=$(uptime_s)
env -i PATH="$PATH" HOME=/tmp LANG=C.UTF-8 USER=root LOGNAME=root TERM=dumb \
  ZQD_VM=1 \
  "${cmd[@]}" < /dev/null 2>&1 | tee "$results/output"
rc=${PIPESTATUS[0]}
t_end=$(uptime_s)

echo "guest uptime: userspace ${t_init} s, udevd ${t_udevd} s, modules ${t_modules} s," \
  "settled ${t_ready} s, command ${t_cmd} s to ${t_end} s" > "$results/timing"
echo "$rc" > "$results/exit-code"
off
