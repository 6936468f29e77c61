#!/usr/bin/env bash
# The controller on the kernel's own USB stack. Runs inside the virtual machine
# that Tests/gadget/vm.sh boots, as root, with dummy_hcd, the gadget functions,
# usbhid, hid-generic and udevd in place: the simulated controller becomes a USB
# HID gadget (zqd-gadget-sim), and the real zqd-update and the engine's tests
# meet usbcore, usbhid, hidraw and udevd as with a real ZQD-4400.
#   scenarios.sh BUILD_DIR [DEB]
# With DEB (the Debian package), the udev rule is taken from the package.
# One line per scenario, then "N passed, N failed"; exit 1 if any failed.
set -u
[ "${ZQD_VM:-}" = 1 ] || { echo "scenarios.sh: run me through Tests/gadget/vm.sh" >&2; exit 2; }
build=$(cd "${1:?usage: scenarios.sh BUILD_DIR [DEB]}" && pwd)
deb=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
sim=$build/Tools/zqd-gadget-sim
cli=$build/Tools/zqd-update
maker=$build/Tools/zqd-makeupd
pingpong=$build/bench/zqd-hid-pingpong
work=$(mktemp -d)
chmod 755 "$work"     # the unprivileged user reads the update files too
passed=0 failed=0 simpid= node= out= code= summary=
rule=/run/udev/rules.d/70-zqd-4400.rules
slow_rule=/run/udev/rules.d/61-zqd-slow-setup.rules

# Whatever ends the run: no controller, descriptor or rule left behind.
cleanup() {
  exec 9<&- 2> /dev/null
  if [ -n "$simpid" ]; then kill -TERM "$simpid" 2> /dev/null; wait "$simpid" 2> /dev/null; fi
  if [ -e "$rule" ] || [ -e "$slow_rule" ]; then rm -f "$rule" "$slow_rule"; udevadm control --reload; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pass() { echo "PASS  $1"; passed=$((passed + 1)); }
fail() { echo "FAIL  $1: $2"; failed=$((failed + 1)); }
check() {   # check NAME REASON-IF-FALSE CONDITION...
  local name=$1 why=$2; shift 2
  if "$@"; then return 0; fi
  fail "$name" "$why"
  return 1
}
has() { grep -qF -- "$2" <<< "$1"; }
lacks() { ! has "$@"; }

# shellcheck source=controller.sh
. "$src/Tests/gadget/controller.sh"

# run COMMAND...: $out holds stdout and stderr, $code the exit status, $secs the time.
# A bound against a hang, with room for a busy machine; $run_limit raises it.
run() {
  local start=$SECONDS
  out=$(timeout "${run_limit:-120}" "$@" 2>&1)
  code=$?
  secs=$((SECONDS - start))
}
# wait_for SECONDS COMMAND...: until the command succeeds; a generous bound, not a timing check.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.1; done
}
usb_location() {   # bus-port of the USB device behind a hidraw node
  local dev
  dev=$(readlink -f "/sys/class/hidraw/$(basename "$1")/device/../..")
  echo "$(cat "$dev/busnum")-$(cat "$dev/devpath")"
}

small="$work/small.upd"
"$maker" -o "$small" --version 105 --section 0=124 --section 1=30 > /dev/null
mixed="$work/mixed.upd"
"$maker" -o "$mixed" --version 105 --section 0=0 --section 1=1 --section 2=61 --section 3=62 --section 4=63 \
  --section 5=5000 --section 6=300,skip --section 7=4096 --section 8=77,skip --section 11=2048 > /dev/null

echo "kernel $(uname -r)"

# 1. list: the version comes from the device descriptor's bcdDevice.
name="list shows node, version from bcdDevice 0x0215 and USB location"
if plug --bcd 0x0215; then
  run "$cli" list
  loc=$(usb_location "$node")
  check "$name" "exit $code: $out" [ "$code" = 0 ] &&
  check "$name" "got: $out" has "$out" "$node  ZQD-4400  firmware Ver. 2.15  USB $loc" &&
  pass "$name"
  unplug
else fail "$name" "no gadget"; fi

# 2. A full update of sections of every awkward size, some not flagged.
name="full update: sections 0, 1, 61, 62, 63, 5000, 4096, 2048 bytes and two unflagged"
if plug; then
  run "$cli" update "$mixed"
  unplug
  check "$name" "exit $code: $out" [ "$code" = 0 ] &&
  check "$name" "no completion line: $out" has "$out" "update complete" &&
  check "$name" "controller: $summary" [ "$(field intact)" = 1 ] &&
  check "$name" "controller: $summary" [ "$(field complete)" = 1 ] &&
  check "$name" "controller: $summary" [ "$(field data)" = $((0 + 1 + 1 + 1 + 2 + 81 + 67 + 34)) ] &&
  pass "$name (${secs}s)"
else fail "$name" "no gadget"; fi

# 3. Refusals and faults: the outcomes the emulated tests expect, and for a
#    failure the reason on standard error (none for a success).
scenario() {   # scenario NAME EXPECTED-EXIT EXPECTED-INTACT REASON SIM-OPTIONS...
  local name=$1 want=$2 intact=$3 reason=$4; shift 4
  if ! plug "$@"; then fail "$name" "no gadget"; return; fi
  run "$cli" update "$small"
  unplug
  check "$name" "exit $code, wanted $want: $out" [ "$code" = "$want" ] &&
  check "$name" "controller: $summary" [ "$(field intact)$(field complete)" = "$intact" ] &&
  if [ -n "$reason" ]; then check "$name" "no reason: $out" has "$out" "zqd-update: ERROR: $reason"
  else check "$name" "an error: $out" lacks "$out" "zqd-update: ERROR: "; fi &&
  pass "$name (${secs}s)"
}
scenario "mode change refused (answer 2)"               1 00 "failed to change to Update mode by unexpected response(0x2)." --mode-result 2
scenario "0xF9 on a section's last packet"              1 00 "unexpected response(0xf9) to HID_UPDATE_COM_DATA_SEND (section 0, packet 2 of 2)" \
  --fault data:1:code:0xF9
scenario "0xFB on a section's last packet accepted"     0 11 "" --last-code 0xFB
scenario "silent to the mode change"                    1 00 "no response from ZQD-4400 to HID_UPDATE_COM_MODE_CHANGE to request for update within 10 s" \
  --fault mode:0:silent
scenario "long flash writing (2 x 2.5 s)"               0 11 "" --flash-checks 2 --flash-delay 2500
scenario "already in update mode (no signs of life)"    0 11 "" --update-mode

# 4. Unplugged at a data packet while the old node is held open: the failure
#    is prompt, and the controller comes back under a new node that list and a
#    new update find.
name="unplug at a data packet, back under a new node"
if plug --fault data:3:unplug:1500; then
  first=$node
  exec 9<> "$first"     # an old descriptor still open
  run "$cli" update "$mixed"
  updated_in=$secs
  failed_code=$code failed_out=$out
  # The controller plugs itself in again: wait until list finds it elsewhere.
  listed_elsewhere() {
    run "$cli" list
    newnode=$(awk '/ZQD-4400/ { print $1 }' <<< "$out")
    [ "$code" = 0 ] && [ -n "$newnode" ] && [ "$newnode" != "$first" ]
  }
  wait_for 30 listed_elsewhere
  listed=$out list_code=$code
  run "$cli" update "$small"
  exec 9<&-
  unplug
  check "$name" "first run: exit $failed_code: $failed_out" [ "$failed_code" = 1 ] &&
  check "$name" "first run said nothing of the unplug: $failed_out" has "$failed_out" "zqd-update: ERROR: the ZQD-4400 was disconnected" &&
  check "$name" "first run took ${updated_in}s" [ "$updated_in" -le 30 ] &&
  check "$name" "list: exit $list_code: $listed" [ "$list_code" = 0 ] &&
  check "$name" "same node $first after re-plug: $listed" [ -n "$newnode" -a "$newnode" != "$first" ] &&
  check "$name" "second update: exit $code: $out" [ "$code" = 0 ] &&
  check "$name" "controller: $summary" [ "$(field complete)" = 1 ] &&
  pass "$name ($first -> $newnode, failed in ${updated_in}s)"
else fail "$name" "no gadget"; fi

# 5. A node the user cannot open is explained by what stands in the way: no
#    rule, a rule not yet applied to the node, or a rule that gives the node to
#    the user at the active local seat (this guest has no seat, so nobody is
#    at it). The user runs a copy of its own: the build tree may lie in a home
#    folder of mode 0700 that it cannot enter.
name="udev rule tags the controller's node uaccess"
user_cli="$work/bin/zqd-update"
mkdir -p "$work/bin" /run/udev/rules.d
cp "$cli" "$user_cli"
chmod 755 "$work/bin" "$user_cli"
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp)
install_rule() {
  if [ -n "$deb" ]; then
    dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards "*/udev/rules.d/70-zqd-4400.rules" > /run/udev/rules.d/70-zqd-4400.rules
  else
    cp "$src/packaging/70-zqd-4400.rules" /run/udev/rules.d/
  fi
  udevadm control --reload
}
[ -n "$deb" ] && name="$name (the rule as packaged in $(basename "$deb"))"
user_name="unprivileged user: the reason fits no rule, a rule not yet applied, a rule applied for the seat, a rule removed since"
if plug; then
  chmod 0600 "$node"
  run "${as_user[@]}" "$user_cli" list
  no_rule=$out no_rule_code=$code
  install_rule
  run "${as_user[@]}" "$user_cli" list
  not_applied=$out
  udevadm trigger --action=change "$node"
  udevadm settle
  tags=$(udevadm info --query=property --name="$node" | grep '^TAGS=')
  check "$name" "tags: $tags" has "$tags" ":uaccess:" && pass "$name"

  chmod 0600 "$node"
  run "${as_user[@]}" "$user_cli" list
  listed=$out list_code=$code
  run "${as_user[@]}" "$user_cli" update "$small"
  updated=$out updated_code=$code
  # The rule removed and applied again: the node keeps the tag among its past
  # ones (TAGS), not its current ones, and the rule is what is missing.
  rm -f "$rule"
  udevadm control --reload
  udevadm trigger --action=change "$node"
  udevadm settle
  props=$(udevadm info --query=property --name="$node")
  chmod 0600 "$node"
  run "${as_user[@]}" "$user_cli" list
  removed=$out
  name=$user_name
  check "$name" "no rule: exit $no_rule_code: $no_rule" [ "$no_rule_code" = 4 ] &&
  check "$name" "no rule: $no_rule" has "$no_rule" "$node: permission denied: install the udev rule 70-zqd-4400.rules" &&
  check "$name" "no rule: $no_rule" has "$no_rule" "udevadm trigger" &&
  check "$name" "rule not applied: $not_applied" has "$not_applied" "70-zqd-4400.rules is installed but has not been applied" &&
  check "$name" "rule applied, list: exit $list_code: $listed" [ "$list_code" = 4 ] &&
  check "$name" "rule applied, list: $listed" has "$listed" "$node: permission denied: the controller is open to the user at the active local seat" &&
  check "$name" "rule applied, list: $listed" lacks "$listed" "install" &&
  check "$name" "rule applied, update: exit $updated_code: $updated" [ "$updated_code" = 4 ] &&
  check "$name" "rule applied, update: $updated" has "$updated" "active local seat" &&
  check "$name" "update said not attached: $updated" lacks "$updated" "no ZQD-4400 attached" &&
  check "$name" "rule removed, the tag not kept among past ones: $props" has "$(grep '^TAGS=' <<< "$props")" ":uaccess:" &&
  check "$name" "rule removed, the tag still current: $props" lacks "$(grep '^CURRENT_TAGS=' <<< "$props")" ":uaccess:" &&
  check "$name" "rule removed: $removed" has "$removed" "$node: permission denied: install the udev rule 70-zqd-4400.rules" &&
  check "$name" "rule removed: $removed" lacks "$removed" "active local seat" &&
  pass "$name"
  unplug
else fail "$name" "no gadget"; fail "$user_name" "no gadget"; fi
rm -f "$rule"
udevadm control --reload

# 6. A keyboard interface ahead of the update interface: one controller, the
#    keyboard named as passed over, and the update runs on the vendor-defined
#    interface.
name="composite device: keyboard first, update interface adopted, keyboard passed over with its reason"
if plug --keyboard-first --bcd 0x0215; then
  run "$cli" --json list
  listed=$out
  count=$(grep -c '"location"' <<< "$listed")
  run "$cli" --verbose list
  verbose=$out
  run "$cli" update "$small"
  unplug
  check "$name" "listed $count: $listed" [ "$count" = 1 ] &&
  check "$name" "listed: $listed" has "$listed" "\"node\": \"$node\"" &&
  check "$name" "listed: $listed" has "$listed" "\"reason\": \"interface 0: usage page 0x0001, not the update interface\"" &&
  check "$name" "verbose: $verbose" has "$verbose" "passed over: interface 0: usage page 0x0001, not the update interface" &&
  check "$name" "update: exit $code: $out" [ "$code" = 0 ] &&
  check "$name" "controller: $summary" [ "$(field intact)$(field complete)" = 11 ] &&
  pass "$name (${secs}s)"
else fail "$name" "no gadget"; fi

# 6b. udev still setting up the controller's node (a slow rule that runs
#     before udev writes its database entry): list waits up to 2 s for udev and
#     then finds it usable; a node udev takes longer with is said to be in
#     udev's hands, not missing and not refused.
# early_node: the controller's node once the kernel has made it and before
# udev has finished with it. Shell builtins only: a loop that starts programs
# is slow enough on a busy machine to miss the moment.
early_node() {
  local d uevent dev end=$((SECONDS + 30))
  # A pause of 10 ms without a program: a read that times out on a pipe
  # that nobody writes to.
  [ -p "$work/idle" ] || mkfifo "$work/idle"
  exec 8<> "$work/idle"
  while [ "$SECONDS" -lt "$end" ]; do
    for d in /sys/class/hidraw/hidraw*; do
      uevent= dev=
      { read -r -d '' uevent < "$d/device/uevent"; } 2> /dev/null
      [[ $uevent == *HID_ID=0003:00007D2A:00000020* ]] || continue
      { read -r dev < "$d/dev"; } 2> /dev/null
      [ -e "/dev/${d##*/}" ] && [ -n "$dev" ] && [ ! -e "/run/udev/data/c$dev" ] && { exec 8<&-; echo "/dev/${d##*/}"; return 0; }
    done
    read -r -t 0.01 -u 8
  done
  exec 8<&-
  return 1
}
name="udev still setting up the controller's node: list waits for it, or says so"
mkdir -p /run/udev/rules.d
# udev's rule takes half a second, well within list's 2 s wait even on a busy
# machine, or 5 s, well beyond it.
for speed in fast slow; do
  delay=0.5; [ "$speed" = slow ] && delay=5
  echo "SUBSYSTEM==\"hidraw\", DEVPATH==\"*:7D2A:0020.*\", PROGRAM=\"/bin/sleep $delay\"" > "$slow_rule"
  udevadm control --reload
  "$sim" > "$work/sim.out" 2> "$work/sim.err" &
  simpid=$!
  early=$(early_node)
  run "$cli" list
  eval "list_$speed=\$out list_code_$speed=\$code early_$speed=\$early"
  wait_for 15 grep -q '^ready ' "$work/sim.out"
  unplug
done
rm -f "$slow_rule"
udevadm control --reload
check "$name" "no node seen before udev finished: '$early_fast' '$early_slow'" test -n "$early_fast" -a -n "$early_slow" &&
check "$name" "udev done within the wait: exit $list_code_fast: $list_fast" [ "$list_code_fast" = 0 ] &&
check "$name" "udev done within the wait: $list_fast" has "$list_fast" "$early_fast  ZQD-4400" &&
check "$name" "udev done within the wait: $list_fast" lacks "$list_fast" "cannot be used" &&
check "$name" "udev slower than the wait: exit $list_code_slow: $list_slow" [ "$list_code_slow" = 4 ] &&
check "$name" "udev slower than the wait: $list_slow" has "$list_slow" "cannot be used: udev is still setting up $early_slow; try again in a moment" &&
pass "$name"

# 7. Numbered reports: refused with the reason, by list and update.
name="report IDs refused with the reason"
if plug --report-ids; then
  run "$cli" list
  listed=$out list_code=$code
  run "$cli" update "$small"
  unplug
  check "$name" "list: exit $list_code: $listed" [ "$list_code" = 4 ] &&
  check "$name" "list: $listed" has "$listed" "report IDs" &&
  check "$name" "update: exit $code: $out" [ "$code" = 4 ] &&
  check "$name" "update: $out" has "$out" "report IDs" &&
  check "$name" "controller got commands: $summary" [ "$(field modechange)$(field start)" = 00 ] &&
  pass "$name"
else fail "$name" "no gadget"; fi

# The engine's controller table with short waits, through the real stack.
name="engine and backend over the gadget: controller table, taken on a udev change, composite plugged in (also while udev is still setting its update node up), descriptor by ioctl, no report after unplug, one backend across re-plugs holds only the node in use"
# 46 s on an idle machine, 85 s beside two busy processes.
run_limit=600 run env TMPDIR="$work" "$build/Tests/gadget_tests" --gtest_brief=1
if [ "$code" = 0 ] && has "$out" "[  PASSED  ] 6 tests"; then pass "$name (${secs}s)"
else fail "$name" "exit $code"; grep -v "log: send" <<< "$out" | grep -E -A10 "Failure|trace:" | head -n 80; fi

# A short soak: updates one after another with faults drawn from a seed that
# changes from run to run (the long one is run by hand, see bench/README.md).
soak_updates=8
soak_seed=$(( $(date +%s) % 100000 ))
name="soak: $soak_updates updates with faults from seed $soak_seed, each judged by the controller"
soak_start=$SECONDS
soak_out=$(timeout 300 bash "$src/Tests/gadget/soak.sh" "$soak_updates" "$soak_seed" "$build" 2>&1)
soak_code=$?
if [ "$soak_code" = 0 ]; then pass "$name ($((SECONDS - soak_start))s)"
else
  fail "$name" "exit $soak_code; again with: bash Tests/gadget/vm.sh bash Tests/gadget/soak.sh $soak_updates $soak_seed"
  sed 's/^/  /' <<< "$soak_out"
fi

# 8. Cost per packet on the real stack: the updater's data packets as the
#    controller saw them, beside a raw ping-pong through the same gadget, in
#    alternating rounds (TCG's timing moves with the machine's load).
if [ -x "$pingpong" ]; then
  bench="$work/bench.upd"
  "$maker" -o "$bench" --version 105 --section 0=124000 > /dev/null
  ratios=()
  for round in 1 2 3; do
    plug --echo || break
    raw=$("$pingpong" "$node" 2000)
    unplug
    plug || break
    run "$cli" update "$bench"
    unplug
    gap=$(field data_gap_median_us)
    rtt=$(sed -n 's/.*median_us=\([0-9]*\).*/\1/p' <<< "$raw")
    ratio=$(awk -v a="$gap" -v b="$rtt" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "0" }')
    ratios+=("$ratio")
    echo "bench round $round: $raw; updater: a data packet every $gap us (median) over $(field data) packets; ratio $ratio"
  done
  [ ${#ratios[@]} -gt 0 ] && echo "bench: median ratio $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
