#!/bin/bash
# Proves the guest of Tests/gadget/vm.sh: builds the controller as a USB HID
# gadget through configfs, finds the hidraw node the host side gets, passes one
# report each way, unplugs and re-plugs it (with and without a descriptor left
# open), then does the same for a composite device (a boot keyboard first, the
# vendor-defined interface second) and shows how sysfs tells the two apart.
#   bash Tests/gadget/vm.sh bash Tests/gadget/smoke.sh
set -euo pipefail
[ "${ZQD_VM:-}" = 1 ] || { echo "smoke.sh: run me through Tests/gadget/vm.sh" >&2; exit 2; }

cfg=/sys/kernel/config/usb_gadget/zqd
udc=$(ls /sys/class/udc)
vendor_desc="06 00 ff 09 01 a1 01 09 02 15 00 26 ff 00 75 08 95 40 81 02 09 03 15 00 26 ff 00 75 08 95 40 91 02 c0"
# The boot keyboard report descriptor: 8-byte input report, 1-byte LED output.
keyboard_desc="05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01
  95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00 c0"

fail() { echo "smoke: FAIL: $*" >&2; exit 1; }
now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f s", b - a }'; }
bytes() { local h out=""; for h in $1; do out+="\\x$h"; done; printf '%b' "$out"; }
hex() { od -An -tx1 -v "$@" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# A generous limit on waiting for the kernel, not a timing check.
wait_until() {   # wait_until WHAT COMMAND...
  local what=$1 i; shift
  for ((i = 0; i < 600; i++)); do "$@" && return 0; sleep 0.05; done
  fail "gave up waiting for $what"
}

# The controller's hidraw nodes, in numeric order. Bash builtins only: under
# TCG every program started through 9p costs tens of milliseconds.
nodes() {
  local d line
  local -a found=()
  for d in /sys/class/hidraw/hidraw*; do
    [ -e "$d/device/uevent" ] || continue
    while read -r line; do
      [ "$line" = HID_ID=0003:00007D2A:00000020 ] && found[${d##*/hidraw}]=1
    done < "$d/device/uevent"
  done
  for d in "${!found[@]}"; do echo "hidraw$d"; done
}
count_is() { local n; n=$(nodes); [ "$(printf '%s' "$n" | grep -c .)" = "$1" ]; }
node_gone() { [ ! -e "/sys/class/hidraw/$1" ]; }

add_hid() {   # add_hid NAME PROTOCOL SUBCLASS REPORT_LENGTH DESCRIPTOR
  local f="$cfg/functions/hid.$1"
  mkdir "$f"
  echo "$2" > "$f/protocol"
  echo "$3" > "$f/subclass"
  echo "$4" > "$f/report_length"
  bytes "$5" > "$f/report_desc"
  ln -s "$f" "$cfg/configs/c.1/"
}

make_gadget() {
  mkdir "$cfg"
  echo 0x7d2a > "$cfg/idVendor"
  echo 0x0020 > "$cfg/idProduct"
  echo 0x0215 > "$cfg/bcdDevice"
  mkdir "$cfg/strings/0x409"
  echo "ZQD" > "$cfg/strings/0x409/manufacturer"
  echo "ZQD-4400" > "$cfg/strings/0x409/product"
  echo "0001" > "$cfg/strings/0x409/serialnumber"
  mkdir "$cfg/configs/c.1"
  echo 100 > "$cfg/configs/c.1/MaxPower"
}

remove_gadget() {
  local l
  echo "" > "$cfg/UDC" 2>/dev/null || true
  for l in "$cfg"/configs/c.1/hid.*; do [ -L "$l" ] && rm "$l"; done
  rmdir "$cfg"/configs/c.1 "$cfg"/functions/hid.* "$cfg"/strings/0x409 "$cfg"
}

# A sysfs attribute without starting a program (slow under TCG).
attr() { local v; read -r v < "$1"; printf '%s' "$v"; }

# The USB device and interface above a hidraw node.
usb_device_of() {
  local d
  d=$(readlink -f "/sys/class/hidraw/$1/device")
  while [ "$d" != / ] && [ ! -e "$d/bcdDevice" ]; do d=${d%/*}; done
  echo "$d"
}
interface_of() { readlink -f "/sys/class/hidraw/$1/device/.."; }

show_node() {   # show_node hidrawN
  local n=$1 usb intf
  usb=$(usb_device_of "$n")
  intf=$(interface_of "$n")
  echo "  /dev/$n: $(udevadm info -q path -n "/dev/$n")"
  echo "  usb device: idVendor=$(attr "$usb/idVendor") idProduct=$(attr "$usb/idProduct")" \
    "bcdDevice=$(attr "$usb/bcdDevice") busnum=$(attr "$usb/busnum") devnum=$(attr "$usb/devnum")" \
    "devpath=$(attr "$usb/devpath") speed=$(attr "$usb/speed") product=\"$(attr "$usb/product")\""
  echo "  interface ${intf##*/}: bInterfaceNumber=$(attr "$intf/bInterfaceNumber")" \
    "bInterfaceClass=$(attr "$intf/bInterfaceClass") bInterfaceSubClass=$(attr "$intf/bInterfaceSubClass")" \
    "bInterfaceProtocol=$(attr "$intf/bInterfaceProtocol")"
  echo "  report_descriptor: $(hex "/sys/class/hidraw/$n/device/report_descriptor")"
}

# Starts a one-report read in the background and returns once the reader has
# the node open: reports that arrive before that are not queued for it.
start_read() {   # start_read NODE SIZE OUT
  dd if="$1" of="$3" bs="$2" count=1 status=none &
  reader=$!
  # dd reads its input through descriptor 0.
  wait_until "a reader on $1" test "/proc/$reader/fd/0" -ef "$1"
}

plug() {   # plug WHAT COUNT: binds the UDC and waits for COUNT nodes
  local t
  t=$(now)
  echo "$udc" > "$cfg/UDC"
  wait_until "$1" count_is "$2"
  printf '  %s: hidraw node in sysfs %s after the bind; ' "$1" "$(since "$t")"
  udevadm settle
  echo "udev settled after $(since "$t")"
}
unplug() {   # unplug NODE
  echo "" > "$cfg/UDC"
  wait_until "$1 to go" node_gone "$1"
}

echo "== one vendor-defined interface"
make_gadget
add_hid usb0 0 0 64 "$vendor_desc"
plug "first plug" 1
node=$(nodes)
show_node "$node"
[ "$(cat "$(usb_device_of "$node")/speed")" = 12 ] || fail "not full speed"
echo "udevadm info:"
udevadm info -n "/dev/$node" | sed 's/^/  /'

echo "-- one report each way"
head -c 64 /dev/urandom > /tmp/in.bin
start_read "/dev/$node" 64 /tmp/in.got
dd if=/tmp/in.bin of=/dev/hidg0 bs=64 count=1 status=none
wait "$reader"
cmp /tmp/in.bin /tmp/in.got || fail "device to host: report differs"
echo "  device write(64) on /dev/hidg0 -> host read on /dev/$node: $(stat -c %s /tmp/in.got) bytes, identical"
head -c 64 /dev/urandom > /tmp/out.bin
start_read /dev/hidg0 64 /tmp/out.got
{ printf '\0'; cat /tmp/out.bin; } | dd of="/dev/$node" bs=65 count=1 status=none
wait "$reader"
cmp /tmp/out.bin /tmp/out.got || fail "host to device: report differs"
echo "  host write(65, report number 0 first) on /dev/$node -> device read on /dev/hidg0: $(stat -c %s /tmp/out.got) bytes, identical"

echo "-- unplug and re-plug with nothing open"
unplug "$node"
plug "re-plug" 1
again=$(nodes)
echo "  /dev/$node -> /dev/$again"
[ "$again" = "$node" ] || fail "a re-plug with nothing open changed the name"

echo "-- unplug and re-plug with /dev/$again held open"
exec 3< "/dev/$again"
unplug "$again"
echo "  after the unbind: /dev/$again exists: $([ -e "/dev/$again" ] && echo yes || echo no);" \
  "a read on the open descriptor: $(dd bs=64 count=1 status=none <&3 2>&1 >/dev/null | sed 's/.*: //')"
plug "re-plug" 1
third=$(nodes)
echo "  /dev/$again -> /dev/$third"
[ "$third" != "$again" ] || fail "a re-plug with the old node open kept the name"
exec 3<&-
remove_gadget
wait_until "the nodes to go" count_is 0

echo "== composite: boot keyboard hid.usb0, then vendor-defined hid.usb1"
make_gadget
add_hid usb0 1 1 8 "$keyboard_desc"
add_hid usb1 0 0 64 "$vendor_desc"
plug "composite plug" 2
for f in usb0 usb1; do
  echo "  functions/hid.$f: dev $(cat "$cfg/functions/hid.$f/dev")"
done
for g in /sys/class/hidg/hidg*; do [ -e "$g" ] && echo "  ${g##*/}: dev $(cat "$g/dev")"; done
for n in $(nodes); do show_node "$n"; done

vendor_node=
for n in $(nodes); do
  case $(hex "/sys/class/hidraw/$n/device/report_descriptor") in "06 00 ff"*) vendor_node=$n ;; esac
done
[ -n "$vendor_node" ] || fail "no node with the vendor-defined usage page"
[ "$(cat "$(interface_of "$vendor_node")/bInterfaceNumber")" = 01 ] || fail "vendor interface is not number 1"
head -c 64 /dev/urandom > /tmp/in.bin
start_read "/dev/$vendor_node" 64 /tmp/in.got
dd if=/tmp/in.bin of=/dev/hidg1 bs=64 count=1 status=none
wait "$reader"
cmp /tmp/in.bin /tmp/in.got || fail "hidg1 -> $vendor_node: report differs"
echo "  hidg1 write(64) arrives on /dev/$vendor_node (interface 1), identical"
remove_gadget
echo "smoke: ok"
