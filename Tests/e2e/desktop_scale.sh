#!/usr/bin/env bash
# The window on a real X desktop at 200 %: an Xorg server with a RandR output
# (the dummy video driver, headless) and a window manager (openbox), whose
# desktop publishes its scale as Xft.dpi only, or as a window scaling factor
# together with Xft/DPI. The window is twice the design's size once, never
# four times, and its warning picture is as sharp as at 100 %; the window
# manager's Alt+F4 quits. Usage: desktop_scale.sh PROGRAM XPROBE
# Needs root (Xorg); exits 77 (skipped) without it.
set -euo pipefail
program=$1 xprobe=$2
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: Xorg needs root"; exit 77; }

source "$here/lib.sh"

# To standard error: run's output is what it measured.
fail() { { echo "FAIL: $*"; cat "$work/program.log" 2>/dev/null || true; } >&2; exit 1; }

# Without an update file beside it the program shows the warning picture
# right after the language screen.
cp "$program" "$work/ZQDUpdateProgram"

cat > "$work/xorg.conf" <<'CONF'
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
    DisplaySize 677 423
    Modeline "2560x1600" 150.00 2560 2600 2640 2700 1600 1603 1606 1650 +hsync +vsync
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "2560x1600"
        Virtual 2560 1600
    EndSubSection
EndSection
CONF

# Headless, on no console of its own (-sharevts -novtswitch -keeptty).
exec 5> "$work/display"
Xorg -displayfd 5 -config "$work/xorg.conf" -noreset -nolisten tcp -sharevts -novtswitch -keeptty \
     -logfile "$work/xorg.log" > "$work/xorg.out" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || { cat "$work/xorg.out"; fail "Xorg did not start"; }
export DISPLAY=:$(cat "$work/display")
openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 10 bash -c 'xprop -root _NET_WORKAREA | grep -q ", "' || fail "no window manager"
grep -q " connected" <<< "$(xrandr)" || fail "the server has no RandR output"

window() { xdotool search --onlyvisible --name "Updater Program" 2>/dev/null | head -1; }
has_window() { [ -n "$(window)" ]; }
size() { xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'; }

# Starts the program, checks its size, goes on to the warning screen with
# Return and measures the picture's edge there; then quits with Alt+F4
# (openbox's close). Prints the edge width.
run() {   # run EXPECTED-SIZE NAME SCALE
  "$work/ZQDUpdateProgram" > "$work/program.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  wait_for 20 has_window || fail "$2: no window"
  local win
  win=$(window)
  [ "$(size "$win")" = "$1" ] || fail "$2: the window is $(size "$win"), not $1"
  wait_for 10 bash -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = $win ]" || fail "$2: the window never got the keyboard"
  # The X focus comes before the button's: a Return sent in between lands on
  # no button. The ring on OK says the screen is ready for keys.
  wait_for 10 bash -c "\"$xprobe\" snap $win $work/ring.ppm && [ \"\$(python3 $here/picture.py ring $work/ring.ppm $3)\" = right ]" \
    || fail "$2: the focus ring never showed on OK"
  xdotool key Return
  local edge=none
  local until=$((SECONDS + 10))
  while [ $SECONDS -le $until ]; do
    "$xprobe" snap "$win" "$work/$2.ppm"
    edge=$(python3 "$here/picture.py" edge "$work/$2.ppm")
    [ "$edge" != none ] && break
    sleep 0.1
  done
  [ "$edge" != none ] || fail "$2: no warning picture"
  [ -n "${ZQD_SHOTS:-}" ] && "$xprobe" snap "$win" "$ZQD_SHOTS/$2.png"
  xdotool key alt+F4
  wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || fail "$2: Alt+F4 did not quit"
  wait "$pid" || fail "$2: exit status $?"
  echo "$edge"
}

# The window is the 420 x 170 screen and a one-pixel border.
echo 'Xft.dpi: 96' | xrdb -nocpp -merge
edge100=$(run 422x172 scale-100 1)
echo "ok: 100 %: 422x172, picture edge $edge100 px"

echo 'Xft.dpi: 192' | xrdb -nocpp -merge
edge200=$(run 844x344 scale-200 2)
echo "ok: Xft.dpi 192: 844x344, picture edge $edge200 px"
python3 -c "import sys; sys.exit(0 if $edge200 <= $edge100 + 0.5 else 1)" \
  || fail "the picture's edge is $edge200 px wide at 200 %, $edge100 px at 100 %"
echo "ok: the warning picture is as sharp at 200 % as at 100 %"

# A desktop that publishes both a scaling factor and its DPI: the framework
# follows the factor, and nothing is added on top.
printf 'Gdk/WindowScalingFactor 2\nXft/DPI 196608\n' > "$work/xsettingsd.conf"
xsettingsd -c "$work/xsettingsd.conf" > "$work/xsettingsd.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "Took ownership of selection" "$work/xsettingsd.log" || fail "xsettingsd did not start"
run 844x344 scale-factor 2 > /dev/null
echo "ok: Gdk/WindowScalingFactor 2 with Xft/DPI 192: 844x344, scaled once"

echo "4 passed, 0 failed"
