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
# The keys pressed so far have been handled, with all they did: F5, which does
# nothing, has reached the screen after them (the demo prints each key it gets).
keys_handled() {
  local before
  before=$(grep -c '^key: F5$' "$work/demo.log" || true)
  xdotool key F5
  wait_for 10 bash -c "[ \"\$(grep -c '^key: F5\$' $work/demo.log)\" -gt $before ]" || fail "F5 never reached the screen"
}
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
# With the mouse: a complete update, and an unplug during the transfer, which
# the window explains on standard error; after a failed update the program
# does not end with status 0.
run_demo() {   # run_demo EXPECTED-FINAL-STATUS EXPECTED-EXIT-STATUS DEMO-ARGS...
  local expected=$1 want=$2; shift 2
  start_demo "$@"
  press_until 8 logged "status: CONNECTED" || fail "no ready screen"     # OK
  press_until 8 logged "status: UPDATING" || fail "no transfer"          # Start
  wait_for 60 logged "status: $expected" || fail "did not reach $expected"
  press_until 8 gone "$pid" || fail "did not quit"                       # OK quits
  local status=0
  wait "$pid" || status=$?
  [ "$status" = "$want" ] || fail "exit status $status, not $want"
  ok "mouse: $expected $*, exit status $status"
}

run_demo SUCCEEDED 0 --fast
logged "holds the complete firmware" || fail "the controller does not hold the firmware"

run_demo FAILED 1 --fast --unplug-at 5
# Whether the node's hang-up or udev's removal came first, it says so.
grep -q "^ZQDUpdateProgram: ERROR: the ZQD-4400 was disconnected\( (/dev/hidraw[0-9]*: [^)]*)\)\? while waiting for the answer to HID_UPDATE_COM_DATA_SEND (section 0, packet 6 of [0-9]*)" "$work/demo.log" \
  || fail "the failed run's reason is not on standard error"
grep -q "^ZQDUpdateProgram: WARNING: cannot block sleep, shutdown and idle: " "$work/demo.log" \
  || fail "the sleep lock's warning is not on standard error"
ok "the failed run's reason and the sleep lock's warning on standard error"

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

# Each held long enough to repeat.
for combo in ctrl+Return alt+Return ctrl+space alt+Escape; do
  xdotool keydown $combo; sleep 0.6; xdotool keyup $combo
done
keys_handled
logged "status: CONNECTED" && fail "Ctrl or Alt with Return, Space or Escape left the language screen"
logged "quit requested" && fail "Ctrl or Alt with Return, Space or Escape quit"
ok "keys: Ctrl or Alt with Return, Space or Escape, held down, press nothing"

xdotool keydown Return; sleep 1; xdotool keyup Return     # held long enough to repeat
wait_for 5 logged "status: CONNECTED" || fail "Return did not leave the language screen"
keys_handled
logged "status: UPDATING" && fail "a held Return also started the update"
expect_ring right                       # Start
# Held from Start to the end of the transfer: the final screen's OK stays unpressed.
xdotool keydown Return
wait_for 5 logged "status: UPDATING" || fail "Return did not start the update"
wait_for 60 logged "status: \(SUCCEEDED\|FAILED\)" && logged "status: SUCCEEDED" || fail "the update did not succeed"
sleep 0.6; xdotool keyup Return         # still held, repeating, on the final screen
keys_handled
logged "quit requested" && fail "Return held through the transfer pressed the final screen's OK"
expect_ring right                       # OK
key space
ends_with 0
logged "holds the complete firmware" || fail "the controller does not hold the firmware"
ok "keys: Return through the language and ready screens, held through the transfer, Space on the final screen"

# Held down before the window has the keyboard, Return presses nothing there.
xdotool keydown Return
start_keyboard_demo --fast
sleep 0.6; xdotool keyup Return         # held, repeating, while the window has the keyboard
keys_handled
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
keys_handled
logged "quit requested" && fail "a close during the transfer ended the program"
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
# Signals. During the transfer SIGINT and SIGTERM wind it down (the step under
# way fails, one progress check follows), one line on standard error says what
# that leaves the user with, and the program then ends by the signal itself,
# well within one protocol wait (10 s, the program's own); SIGHUP (the
# terminal closed) is the window's close: one line, and the transfer goes on
# to its final screen; a signal the program was started with ignored (nohup)
# stays ignored. Outside the transfer a signal ends the program as its quit
# does. The demo starts here with the signals' default actions, which a
# script's background job would otherwise ignore for SIGINT.
now() { date +%s%N; }
problem_lines() { grep '^ZQDUpdateProgram: ' "$work/demo.err" | grep -v '^ZQDUpdateProgram: WARNING: cannot block sleep' || true; }
start_signal_demo() {   # start_signal_demo ENV-OPTION...: the demo at its ready screen
  env "$@" "$demo" --verbose --answer-delay "${answer_delay:-15}" > "$work/demo.log" 2> "$work/demo.err" &
  pid=$!
  pids+=($pid)
  wait_for 20 has_window || fail "no window"
  win=$(window)
  wait_for 10 logged "status: SELECT_LANGUAGE" || fail "no language screen"
  press_until 8 logged "status: CONNECTED" || fail "no ready screen"
}
in_the_data() { grep -q "^log: HID_UPDATE_ANS_RCV_OK" "$work/demo.err"; }
interrupted_line() {   # interrupted_line WHY
  echo "ZQDUpdateProgram: $1: the update was stopped, and the ZQD-4400 may not hold the new firmware; plug it in again if needed and run the update again"
}
# ends_by STATUS SECONDS: the program ended with that status within that long of $since.
ends_by() {
  local status=0
  wait_for 30 gone "$pid" || fail "did not end"
  wait "$pid" || status=$?
  local ms=$(( ($(now) - since) / 1000000 ))
  [ "$status" = "$1" ] || fail "exit status $status, not $1"
  [ "$ms" -lt $(($2 * 1000)) ] || fail "ended ${ms} ms after the signal, not within $2 s"
  ended_ms=$ms
}

for sig in INT TERM; do
  start_signal_demo --default-signal=INT,TERM,HUP
  press_until 8 logged "status: UPDATING" || fail "no transfer"
  wait_for 20 in_the_data || fail "no data went out"
  since=$(now); kill -$sig "$pid"
  ends_by $((128 + $(kill -l $sig))) 5
  [ "$(problem_lines)" = "$(interrupted_line "interrupted by SIG$sig")" ] || fail "SIG$sig: standard error: $(cat "$work/demo.err" | grep -v '^log: ')"
  logged "status: FAILED" || fail "SIG$sig: no failure status"
  logged "received [0-9]* commands, the last 0xF2\." || fail "SIG$sig: not wound down with a progress check: $(grep '^Demo' "$work/demo.log")"
  logged "does not hold the complete firmware" || fail "SIG$sig: the controller holds the firmware"
  ok "SIG$sig during the transfer: wound down, ended by SIG$sig ${ended_ms} ms later, one line on standard error"
done

start_signal_demo --default-signal=INT,TERM,HUP
press_until 8 logged "status: UPDATING" || fail "no transfer"
wait_for 20 in_the_data || fail "no data went out"
kill -HUP "$pid"
wait_for 10 bash -c "grep -q '^ZQDUpdateProgram: SIGHUP' $work/demo.err" || fail "SIGHUP: no line on standard error"
wait_for 60 logged "status: \(SUCCEEDED\|FAILED\)" && logged "status: SUCCEEDED" || fail "SIGHUP during the transfer: the update did not succeed"
keys_handled
logged "quit requested" && fail "SIGHUP during the transfer ended the program"
[ "$(problem_lines)" = "ZQDUpdateProgram: SIGHUP (the terminal that started the program was closed): the update goes on to its end in the window" ] \
  || fail "SIGHUP: standard error: $(grep -v '^log: ' "$work/demo.err")"
key Return
ends_with 0
logged "holds the complete firmware" || fail "SIGHUP: the controller does not hold the firmware"
ok "SIGHUP during the transfer: one line, the transfer goes on, verified"

start_signal_demo --default-signal=INT,HUP --ignore-signal=TERM
press_until 8 logged "status: UPDATING" || fail "no transfer"
wait_for 20 in_the_data || fail "no data went out"
kill -TERM "$pid"
wait_for 60 logged "status: \(SUCCEEDED\|FAILED\)" && logged "status: SUCCEEDED" || fail "SIGTERM ignored from the start: the update did not succeed"
[ -z "$(problem_lines)" ] || fail "SIGTERM ignored from the start: $(problem_lines)"
key Return
ends_with 0
ok "SIGTERM ignored from the start stays ignored"

start_signal_demo --default-signal=INT,TERM,HUP
since=$(now); kill -TERM "$pid"
ends_by 143 5
[ -z "$(problem_lines)" ] || fail "SIGTERM on the ready screen: $(problem_lines)"
logged "received 0 commands" || fail "SIGTERM on the ready screen: $(grep '^Demo' "$work/demo.log")"
ok "SIGTERM on the ready screen: ended by it ${ended_ms} ms later, nothing sent"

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

# Standard error may be a pipe whose reader is gone (`2>&1 | tee` from a
# terminal since closed): the line is lost, the program is not killed by SIGPIPE.
status=0
python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
# restore_signals gives the program SIGPIPE with its default action.
p = subprocess.run(sys.argv[1:], stderr=w, restore_signals=True)
sys.exit(p.returncode if p.returncode >= 0 else 128 - p.returncode)' env DISPLAY="$DISPLAY.9" "$program" || status=$?
[ "$status" = 1 ] || fail "standard error without a reader: exit status $status, not 1"
ok "standard error without a reader: the line lost, exit status 1"

# One instance per user: a second launch leaves one process and one window,
# and says so.
start_demo --fast
first=$pid
timeout 20 "$program" 2> "$work/second.err" || fail "the second launch did not end by itself"
wait_for 10 bash -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = $win ]" || fail "the first window did not get the keyboard"
keys_handled          # the first instance has handled the second start, and goes on
kill -0 "$first" 2>/dev/null || fail "the first instance went away"
logged "quit requested" && fail "the second launch made the first one quit"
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
# The one that gave way has ended, and its window, had it made one, with it.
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

#---------------------------------------------------------------------------
# A display of its own, to be taken away: DISPLAY names it, $own_xvfb is its server.
own_display() {   # own_display NAME
  exec 6> "$work/display-$1"
  Xvfb -displayfd 6 -screen 0 800x600x24 -nolisten tcp > "$work/xvfb-$1.log" 2>&1 &
  own_xvfb=$!
  pids+=($own_xvfb)
  wait_for 10 test -s "$work/display-$1" || fail "no display for $1"
  export DISPLAY=:$(cat "$work/display-$1")
}

# The display going away during the transfer (a logout) winds the transfer
# down as SIGTERM does; the program ends with status 1. On a display of its own.
own_display lost
start_signal_demo --default-signal=INT,TERM,HUP
press_until 8 logged "status: UPDATING" || fail "no transfer"
wait_for 20 in_the_data || fail "no data went out"
since=$(now); kill "$own_xvfb"
ends_by 1 5
[ "$(problem_lines)" = "$(interrupted_line "the connection to the display was lost")" ] || fail "display lost: $(grep -v '^log: ' "$work/demo.err")"
logged "received [0-9]* commands, the last 0xF2\." || fail "display lost: not wound down: $(grep '^Demo' "$work/demo.log")"
ok "display lost during the transfer: wound down, ended with status 1 ${ended_ms} ms later, one line on standard error"

# A logout brings SIGTERM and the display's end together, in either order, and
# a closed terminal's SIGHUP may follow: one line says what ended the transfer,
# the first of them. The controller takes a second for each answer, so that
# the second comes while the wind-down's check waits for its answer.
answer_delay=1000
for order in "TERM display" "display HUP"; do
  own_display "${order// /-}"
  start_signal_demo --default-signal=INT,TERM,HUP
  press_until 8 logged "status: UPDATING" || fail "no transfer"
  wait_for 20 in_the_data || fail "no data went out"
  since=$(now)
  for what in $order; do
    if [ "$what" = display ]; then kill "$own_xvfb"; else kill -$what "$pid"; fi
    # The second comes once the program has taken in the first.
    wait_for 10 bash -c "grep -q 'may not hold the new firmware' $work/demo.err" || fail "$order: no line after $what"
  done
  if [ "$order" = "TERM display" ]; then
    ends_by 143 5; expected=$(interrupted_line "interrupted by SIGTERM")
  else
    ends_by 1 5; expected=$(interrupted_line "the connection to the display was lost")
  fi
  [ "$(problem_lines)" = "$expected" ] || fail "$order: standard error: $(grep -v '^log: ' "$work/demo.err")"
  ok "$order together during the transfer: one line, ended ${ended_ms} ms later"
done
answer_delay=15

echo "$passed passed, 0 failed"
