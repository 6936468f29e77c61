#!/usr/bin/env bash
# Takes the pictures of docs/screenshots/ from the real program in a real
# window (Xvfb), against the simulated controller, driven by keys as a user
# drives it:
#   scripts/screenshots.sh [BUILD [OUTDIR]]     (build/ and docs/screenshots/<release>/)
# en-1-language to en-7-failed (each screen with the focus ring on the button
# Return presses), en-1-language-tab (after one Tab), ja-4-ready, and, as root,
# scale-100 and scale-200 (the window on a desktop at Xft.dpi 96 and 192).
# <release> is debian<VERSION_ID> of /etc/os-release.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
release=$(. /etc/os-release && echo "${ID}${VERSION_ID:-}")
out=${2:-docs/screenshots/$release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$root/Tests/e2e
source "$here/lib.sh"
xprobe=$build/Tests/zqd-xprobe

exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/display" || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")
"$xprobe" atoms

fail() { echo "screenshots: $*" >&2; cat "$work/program.log" >&2 2>/dev/null || true; exit 1; }
window() { xdotool search --onlyvisible --class ZQDUpdateProgram 2>/dev/null | head -1; }
has_window() { [ -n "$(window)" ]; }
logged() { grep -q "$1" "$work/program.log"; }
ring_on() {   # ring_on left|right|none
  "$xprobe" snap "$win" "$work/r.ppm" && [ "$(python3 "$here/picture.py" ring "$work/r.ppm" 1)" = "$1" ]
}
shot() { "$xprobe" snap "$win" "$out/$1.png"; echo "$out/$1.png"; }
picture() { "$xprobe" snap "$win" "$work/p.ppm" && [ "$(python3 "$here/picture.py" edge "$work/p.ppm")" != none ]; }
filled() {   # filled PERCENT: the progress bar shows, at least this full
  "$xprobe" snap "$win" "$work/b.ppm" || return 1
  local f; f=$(python3 "$here/picture.py" bar "$work/b.ppm")
  [ "$f" != none ] && [ "$f" -ge "$1" ]
}

start() {   # start LANG PROGRAM ARGS...: the window, with the keyboard and the ring on its right-hand button
  local lang=$1; shift
  LANG=$lang LANGUAGE= LC_ALL= LC_MESSAGES= "$@" > "$work/program.log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_for 30 has_window || fail "no window"
  win=$(window)
  wait_for 10 bash -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = $win ]" || fail "the window never got the keyboard"
  wait_for 10 ring_on right || fail "no ring on the first screen's right-hand button"
}
screen() {   # screen STATUS: the demo has shown it and the ring is where Return presses
  wait_for 60 logged "status: $1" || fail "no $1 screen"
}
ready() {   # Return on the language screen's OK: the ready screen, the ring on Start
  xdotool key Return
  screen CONNECTED
  wait_for 10 ring_on right || fail "no ring on Start"
}
quit() { xdotool key Escape; wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || fail "did not quit"; wait "$pid" || true; }

# The whole update, in English.
start en_US.UTF-8 "$build/Tools/zqd-demo"
shot en-1-language
xdotool key Tab
wait_for 10 ring_on left || fail "Tab did not move the ring"
shot en-1-language-tab
xdotool key shift+Tab
wait_for 10 ring_on right || fail "Shift+Tab did not move the ring back"
ready
shot en-4-ready
xdotool key Return
screen UPDATING
# Some way into the transfer, so that the bar shows.
wait_for 60 filled 30 || fail "the bar never filled a third"
shot en-5-updating
screen SUCCEEDED
wait_for 10 ring_on right || fail "no ring on OK"
shot en-6-complete
xdotool key Return
wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || fail "OK did not quit"

# Unplugged during the transfer.
start en_US.UTF-8 "$build/Tools/zqd-demo" --fast --unplug-at 20
ready
xdotool key Return
screen FAILED
wait_for 10 ring_on right || fail "no ring on OK"
shot en-7-failed
quit

# The ready screen in Japanese.
start ja_JP.UTF-8 "$build/Tools/zqd-demo"
ready
shot ja-4-ready
quit

# The program itself, looking beside its real file for the update file: without
# one, and with one but no controller.
cp "$build/App/ZQDUpdateProgram" "$work/ZQDUpdateProgram"
for case in file-error not-connected; do
  if [ "$case" = not-connected ]; then
    "$build/Tools/zqd-makeupd" -o "$work/ZQD-4400_UP.upd" --version 105 --section 0=4096 > /dev/null
  fi
  start en_US.UTF-8 "$work/ZQDUpdateProgram"
  xdotool key Return
  wait_for 10 ring_on right || fail "no ring on the $case screen"
  wait_for 10 picture || fail "no warning picture on the $case screen"
  [ "$case" = file-error ] && shot en-2-file-error || shot en-3-not-connected
  quit
done

if [ "$(id -u)" = 0 ]; then
  ZQD_SHOTS=$out bash "$here/desktop_scale.sh" "$build/App/ZQDUpdateProgram" "$xprobe" > /dev/null
  rm -f "$out/scale-factor.png"
  echo "$out/scale-100.png"
  echo "$out/scale-200.png"
fi
