#!/usr/bin/env bash
# The built program in a real window (Xvfb), driven with xdotool against the
# simulated controller: a complete update, an unplug during the transfer, and
# a second launch. Usage: window_e2e.sh DEMO PROGRAM
set -euo pipefail
demo=$1 program=$2
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own.
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

fail() { echo "FAIL: $*"; cat "$work/demo.log" 2>/dev/null || true; exit 1; }

wait_for() {   # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
window() { xdotool search --onlyvisible --name "Updater Program" 2>/dev/null | head -1; }
has_window() { [ -n "$(window)" ]; }
logged() { grep -q "$1" "$work/demo.log"; }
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

run_demo() {   # run_demo EXPECTED-FINAL-STATUS DEMO-ARGS...
  local expected=$1; shift
  "$demo" "$@" > "$work/demo.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  wait_for 20 has_window || fail "no window"
  wait_for 10 logged "status: SELECT_LANGUAGE" || fail "no language screen"
  press_until 8 logged "status: CONNECTED" || fail "no ready screen"     # OK
  press_until 8 logged "status: UPDATING" || fail "no transfer"          # Start
  wait_for 60 logged "status: $expected" || fail "did not reach $expected"
  press_until 8 bash -c "! kill -0 $pid 2>/dev/null" || fail "did not quit"   # OK quits
  wait "$pid" || fail "exit status $?"
  echo "ok: $expected $*"
}

run_demo SUCCEEDED --fast
logged "holds the complete firmware" || fail "the controller does not hold the firmware"

run_demo FAILED --fast --unplug-at 5

# A second launch leaves one process and one window.
"$demo" --fast > "$work/demo.log" 2>&1 &
first=$!
pids+=($first)
wait_for 20 has_window || fail "no window"
timeout 20 "$program" || fail "the second launch did not end by itself"
sleep 0.5
kill -0 "$first" 2>/dev/null || fail "the first instance went away"
[ "$(xdotool search --name "Updater Program" | wc -l)" = 1 ] || fail "more than one window"
echo "ok: second launch"

echo "3 passed, 0 failed"
