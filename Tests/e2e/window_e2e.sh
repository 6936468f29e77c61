#!/usr/bin/env bash
# The built program in a real window (Xvfb), against the simulated controller:
# driven with the mouse and with keys alone (xdotool), closed as a window
# manager closes it, started twice, and started while the framework's
# machine-wide lock is held. Usage: window_e2e.sh DEMO PROGRAM XPROBE
set -euo pipefail
demo=$1 program=$2 xprobe=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

# A display of our own. It keeps its atoms between clients (-noreset), and
# gets the ones a window manager would have made: a window announces
# WM_DELETE_WINDOW only where they exist.
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
"$xprobe" atoms
# A held key repeats after a quarter of a second, so that holding one needs no long waits.
xset r rate 250 30

passed=0
fail() { echo "FAIL: $*"; cat "$work/demo.log" 2>/dev/null || true; exit 1; }
ok() { echo "ok: $*"; passed=$((passed + 1)); }

window() { xdotool search --onlyvisible --name "Updater Program" 2>/dev/null | head -1; }
has_window() { [ -n "$(window)" ]; }
logged() { grep -q "$1" "$work/demo.log"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# The right-hand button of the 420 x 170 screen.
press_right() { xdotool mousemove --window "$(window)" 350 140 click 1; }
# On a loaded machine a click that comes while the window is still being mapped
# is lost; press again only while nothing has come of the previous press.
press_until() {   # press_until SECONDS COMMAND...
  local limit=$1; shift
  for _ in 1 2 3; do
    press_right
    wait_for "$limit" "$@" && return 0
  done
  return 1
}

start_demo() {   # start_demo DEMO-ARGS...; sets pid and win
  "$demo" --verbose "$@" > "$work/demo.log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_for 20 has_window || fail "no window"
  win=$(window)
  wait_for 10 logged "status: SELECT_LANGUAGE" || fail "no language screen"
}

# Keys go where the keyboard focus is: to the window once it has it.
start_keyboard_demo() {
  start_demo "$@"
  wait_for 10 bash -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = $win ]" || fail "the window never got the keyboard"
}

key() { xdotool key --delay 80 "$@"; }
title() { xdotool getwindowname "$win"; }
ring() {   # which button shows the focus ring
  "$xprobe" snap "$win" "$work/shot.ppm" && python3 "$here/picture.py" ring "$work/shot.ppm" 1
}
expect_ring() {   # expect_ring left|right
  wait_for 3 bash -c "[ \"\$(\"$xprobe\" snap $win $work/r.ppm && python3 $here/picture.py ring $work/r.ppm 1)\" = $1 ]" \
    || fail "the focus ring is on '$(ring)', not on the $1 button"
}
ends_with() {   # ends_with STATUS: the program has ended by itself with that exit status
  wait_for 10 gone "$pid" || fail "did not quit"
  local status=0
  wait "$pid" || status=$?
  [ "$status" = "$1" ] || fail "exit status $status"
}

#---------------------------------------------------------------------------
# With the mouse: a complete update, and an unplug during the transfer.
run_demo() {   # run_demo EXPECTED-FINAL-STATUS DEMO-ARGS...
  local expected=$1; shift
  start_demo "$@"
  press_until 8 logged "status: CONNECTED" || fail "no ready screen"     # OK
  press_until 8 logged "status: UPDATING" || fail "no transfer"          # Start
  wait_for 60 logged "status: $expected" || fail "did not reach $expected"
  press_until 8 gone "$pid" || fail "did not quit"                       # OK quits
  wait "$pid" || fail "exit status $?"
  ok "mouse: $expected $*"
}

run_demo SUCCEEDED --fast
logged "holds the complete firmware" || fail "the controller does not hold the firmware"

run_demo FAILED --fast --unplug-at 5

#---------------------------------------------------------------------------
# Keys alone: the focus ring moves with Tab and Shift+Tab, the arrows choose
# the language, Ctrl or Alt with a key that presses buttons presses nothing, a
# held Return presses one button only, also across the transfer, and Return
# and Space go through the ready screen and the final screen to a verified update.
start_keyboard_demo --fast
expect_ring right
key Tab;        expect_ring left
key Tab;        expect_ring right
key shift+Tab;  expect_ring left
key shift+Tab;  expect_ring right
key Down
wait_for 3 bash -c "[ \"\$(xdotool getwindowname $win)\" = 'Programme de mise à jour' ]" || fail "Down did not choose French: '$(title)'"
key End
wait_for 3 bash -c "[ \"\$(xdotool getwindowname $win)\" = 'アップデートプログラム' ]" || fail "End did not choose Japanese: '$(title)'"
key Home
wait_for 3 bash -c "[ \"\$(xdotool getwindowname $win)\" = 'Updater Program' ]" || fail "Home did not choose English: '$(title)'"
expect_ring right                       # choosing a language leaves the focus where it was
ok "keys: focus ring, Tab, Shift+Tab, Down, End, Home"

for combo in ctrl+Return alt+Return ctrl+space alt+Escape; do
  xdotool keydown $combo; sleep 0.6; xdotool keyup $combo
done
sleep 0.3
logged "status: CONNECTED" && fail "Ctrl or Alt with Return, Space or Escape left the language screen"
gone "$pid" && fail "Ctrl or Alt with Return, Space or Escape quit"
ok "keys: Ctrl or Alt with Return, Space or Escape, held down, press nothing"

xdotool keydown Return; sleep 1; xdotool keyup Return
wait_for 5 logged "status: CONNECTED" || fail "Return did not leave the language screen"
sleep 0.5
logged "status: UPDATING" && fail "a held Return also started the update"
expect_ring right                       # Start
# Held from Start to the end of the transfer: the final screen's OK stays unpressed.
xdotool keydown Return
wait_for 5 logged "status: UPDATING" || fail "Return did not start the update"
wait_for 60 logged "status: \(SUCCEEDED\|FAILED\)" && logged "status: SUCCEEDED" || fail "the update did not succeed"
sleep 0.6; xdotool keyup Return
sleep 0.3
gone "$pid" && fail "Return held through the transfer pressed the final screen's OK"
expect_ring right                       # OK
key space
ends_with 0
logged "holds the complete firmware" || fail "the controller does not hold the firmware"
ok "keys: Return through the language and ready screens, held through the transfer, Space on the final screen"

# Held down before the window has the keyboard, Return presses nothing there.
xdotool keydown Return
start_keyboard_demo --fast
sleep 0.6; xdotool keyup Return
sleep 0.3
logged "status: CONNECTED" && fail "a Return held down before the window had the keyboard left the language screen"
key Escape
ends_with 0
logged "received 0 commands" || fail "Escape on the language screen reached the controller"
ok "keys: a Return held before the window has the keyboard presses nothing; Escape quits without a word to the controller"

#---------------------------------------------------------------------------
# The window manager's close: ignored while the firmware is written, the
# screen's own quit button elsewhere.
start_keyboard_demo --fast --answer-delay 15
key Return
wait_for 5 logged "status: CONNECTED" || fail "no ready screen"
key Return
wait_for 5 logged "status: UPDATING" || fail "no transfer"
"$xprobe" close "$win"; sleep 0.2; "$xprobe" close "$win"
wait_for 60 logged "status: \(SUCCEEDED\|FAILED\)" && logged "status: SUCCEEDED" || fail "closed during the transfer, the update did not succeed"
gone "$pid" && fail "a close during the transfer ended the program"
"$xprobe" close "$win"
ends_with 0
logged "holds the complete firmware" || fail "the controller does not hold the firmware"
ok "close: ignored during the transfer, which ends verified; quits from the final screen"

start_keyboard_demo --fast
key Return
wait_for 5 logged "status: CONNECTED" || fail "no ready screen"
"$xprobe" close "$win"
ends_with 0
logged "status: UPDATING" && fail "the close started the update"
ok "close: quits from the ready screen"

#---------------------------------------------------------------------------
# Without a display the program ends at once, says why and keeps no lock: the
# next start below gets its window.
for d in unset "$DISPLAY.9"; do
  status=0
  if [ "$d" = unset ]; then env -u DISPLAY "$program" 2> "$work/nodisplay.err" || status=$?
  else DISPLAY=$d "$program" 2> "$work/nodisplay.err" || status=$?; fi
  [ "$status" != 0 ] || fail "DISPLAY $d: exit status 0"
  grep -q "no window can be shown" "$work/nodisplay.err" || fail "DISPLAY $d: $(cat "$work/nodisplay.err")"
done
ok "no display: an error and exit status $status"

# One instance per user: a second launch leaves one process and one window,
# and says so.
start_demo --fast
first=$pid
timeout 20 "$program" 2> "$work/second.err" || fail "the second launch did not end by itself"
sleep 0.5
kill -0 "$first" 2>/dev/null || fail "the first instance went away"
[ "$(xdotool search --name "Updater Program" | wc -l)" = 1 ] || fail "more than one window"
grep -q "already running: its window was brought to the front" "$work/second.err" \
  || fail "the second launch did not say why it ended: $(cat "$work/second.err")"
key Escape; ends_with 0
ok "second launch"

# Two launches at the same moment (a double click on a launcher): one window.
"$program" > "$work/a.log" 2>&1 & a=$!; pids+=($a)
"$program" > "$work/b.log" 2>&1 & b=$!; pids+=($b)
wait_for 20 has_window || fail "no window"
wait_for 10 bash -c "! kill -0 $a 2>/dev/null || ! kill -0 $b 2>/dev/null" || fail "both launches stayed"
sleep 0.5
[ "$(xdotool search --name "Updater Program" | wc -l)" = 1 ] || fail "two launches at once made two windows"
grep -q "already running" "$work/a.log" "$work/b.log" || fail "neither launch said it gave way: $(cat "$work/a.log" "$work/b.log")"
win=$(window); key Escape
wait_for 10 bash -c "! kill -0 $a 2>/dev/null && ! kill -0 $b 2>/dev/null" || fail "did not quit"
ok "two launches at once"

#---------------------------------------------------------------------------
# The framework's machine-wide lock, held by anyone, changes nothing. Held in
# a private /var/tmp where a mount namespace can be had, so that no other
# program on the machine meets it.
lock_and_run() {
  python3 - "$program" <<'PY'
import fcntl, os, subprocess, sys
# A shared lock is enough to turn the framework's exclusive one away, and can
# be had on a lock file that another user made.
fd = os.open('/var/tmp/juceAppLock_ZQDUpdateProgram', os.O_RDONLY | os.O_CREAT, 0o666)
fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
sys.exit(subprocess.call([sys.argv[1]]))
PY
}
export -f lock_and_run; export program
if unshare -m true 2>/dev/null; then
  unshare -m bash -c 'mount -t tmpfs tmpfs /var/tmp && lock_and_run' > "$work/demo.log" 2>&1 &
else
  bash -c lock_and_run > "$work/demo.log" 2>&1 &
fi
pid=$!; pids+=($pid)
wait_for 20 has_window || fail "no window while the framework's lock is held"
win=$(window)
wait_for 10 bash -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = $win ]" || fail "the window never got the keyboard"
key Escape
ends_with 0
ok "window while the framework's machine-wide lock is held"

#---------------------------------------------------------------------------
# A desktop that publishes a scaling factor where the framework does not look
# for one (Xvfb has no RandR output): the window follows the factor, once.
printf 'Gdk/WindowScalingFactor 2\nXft/DPI 196608\n' > "$work/xsettingsd.conf"
xsettingsd -c "$work/xsettingsd.conf" > "$work/xsettingsd.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "Took ownership of selection" "$work/xsettingsd.log" || fail "xsettingsd did not start"
start_keyboard_demo --fast
size=$(xwininfo -id "$win" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$size" = 844x344 ] || fail "with a published factor of 2 the window is $size, not twice 422x172"
key Escape
ends_with 0
ok "scaling factor 2 published, not applied by the framework: 844x344"

echo "$passed passed, 0 failed"
