#!/usr/bin/env bash
# A soak on the kernel's own USB stack: N updates one after another by the real
# zqd-update against the simulated controller as a USB gadget, each with faults
# drawn from SEED (refusals, silence, long flash writing, a wrong last code,
# unplugging and coming back at a random packet, a keyboard interface first),
# each judged by the controller itself:
#   - every exit 0 has the image intact and completion answered;
#   - every run ends as its fault says it must (success or failure);
#   - no failed run waits longer than its fault explains, measured as the
#     longest time the controller went without a command (between two, or from
#     the last to the end of the run): one protocol wait (10 s) and a margin
#     where the controller stayed silent; where it answered with a refusal,
#     a few seconds; where it was unplugged, until it is back and a few
#     seconds (the removal ends the wait, and a command that cannot be
#     written ends its step at once);
#   - no failed run takes longer in all than its fault explains, which also
#     catches one that keeps on sending after the fault: two protocol waits
#     and a margin where the controller stayed silent, a few seconds after a
#     refusal, the time it was away and a few seconds after an unplug;
#   - once zqd-update has ended, no zqd-update process is left running and no
#     process holds a hidraw node (a child it started, say);
#   - list still finds the controller afterwards.
# That the backend closes every node it opened, across unplugs, is counted in
# its own /proc/self/fd by the gadget tests (GadgetTest.cpp).
# Runs inside the virtual machine of Tests/gadget/vm.sh, as root:
#   bash Tests/gadget/vm.sh --timeout 3600 bash Tests/gadget/soak.sh 200 SEED [BUILD_DIR]
# One line per update, then the figures; exit 1 if any update broke a rule.
set -u
[ "${ZQD_VM:-}" = 1 ] || { echo "soak.sh: run me through Tests/gadget/vm.sh" >&2; exit 2; }
usage() { echo "usage: soak.sh N SEED [BUILD_DIR]" >&2; exit 2; }
[[ ${1:-} =~ ^[1-9][0-9]*$ && ${2:-} =~ ^[0-9]+$ ]] || usage
count=$1 seed=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${3:-$src/build}" && pwd)
sim=$build/Tools/zqd-gadget-sim
cli=$build/Tools/zqd-update
maker=$build/Tools/zqd-makeupd
work=$(mktemp -d)
simpid=

cleanup() {
  if [ -n "$simpid" ]; then kill -TERM "$simpid" 2> /dev/null; wait "$simpid" 2> /dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The longest a failed run may leave the controller without a command: the
# protocol's wait for an answer (to a mode change, a start, a block or a
# progress check), or none, each with room for TCG on a busy machine. A
# refusal, or an unplug once the controller is back, that is only noticed at
# a wait's end breaks the bound.
silent_bound=$((10 + 3))
prompt_bound=3
# The longest a failed run may take in all, from start to exit: the start of
# zqd-update, its wait for udev (up to 2 s, only while udev is still setting
# the node up), the transfer up to the fault (one to three sections of up to
# 4000 bytes: under a second), and what the fault explains, with room for TCG
# on a busy machine. Measured longest: silent 10.9 s, refused 1.0 s, unplugged
# 3.6 s for 1.5 s away (bench/README.md).
silent_total=$((2 * 10 + 5))
prompt_total=6

# shellcheck source=controller.sh
. "$src/Tests/gadget/controller.sh"

# Descriptors of any process on a hidraw node (the controller's side holds
# /dev/hidg*, never a hidraw node).
hidraw_holders() {
  find /proc/[0-9]*/fd -maxdepth 1 -lname '/dev/hidraw*' 2> /dev/null | sed 's|/fd/.*||' | sort -u | tr '\n' ' '
}
listed_node() { "$cli" list 2> /dev/null | awk '/ZQD-4400/ && !/cannot be used/ { print $1; exit }'; }

# Bash draws RANDOM afresh in every subshell: draw only in this shell.
RANDOM=$seed
pick() { REPLY=$((RANDOM % $1)); }

# Draws update $1's file and fault: $file, $sim_args, $what, $want (exit status).
draw() {
  local sections i size args=() packets=() first_packets
  pick 3; sections=$((REPLY + 1))
  for ((i = 0; i < sections; i++)); do
    pick 4000; size=$((REPLY + 1))
    pick 4
    if [ "$i" -gt 0 ] && [ "$REPLY" = 0 ]; then
      args+=(--section "$i=$size,skip")
    else
      args+=(--section "$i=$size")
      packets+=($(( (size + 61) / 62 )))
    fi
  done
  file="$work/update-$1.upd"
  "$maker" -o "$file" --version 105 "${args[@]}" > /dev/null
  local total=0 p
  for p in "${packets[@]}"; do total=$((total + p)); done
  first_packets=${packets[0]}

  sim_args=() what= want=0 bound=$prompt_bound total_bound=$prompt_total
  pick 4
  if [ "$REPLY" = 0 ]; then sim_args+=(--keyboard-first); what="keyboard first, "; fi
  local steps=(mode start block progress) step ms n
  pick 15
  case $REPLY in
    0 | 1) what+="no fault" ;;
    2 | 3) pick 4; n=$((REPLY + 1)); sim_args+=(--refusals "$n"); what+="$n refusals" ;;
    4) sim_args+=(--mode-result 2); what+="mode change refused"; want=1 ;;
    5 | 6)
      pick 4; step=${steps[$REPLY]}
      sim_args+=(--fault "$step:0:silent"); what+="silent to the first $step command"; want=1; bound=$silent_bound total_bound=$silent_total ;;
    7 | 8)
      pick 3; n=$((REPLY + 2))
      pick 5; ms=$(((REPLY + 1) * 500))
      sim_args+=(--flash-checks "$n" --flash-delay "$ms"); what+="flash writing ${n} x ${ms} ms" ;;
    9) sim_args+=(--last-code 0xFB); what+="0xFB on each section's last packet" ;;
    10) sim_args+=(--fault "data:$((first_packets - 1)):code:0xF9"); what+="0xF9 on a section's last packet"; want=1 ;;
    11) sim_args+=(--fault "start:0:code:0xF9"); what+="start refused"; want=1 ;;
    *)
      pick "$total"; n=$REPLY
      pick 1300; ms=$((REPLY + 200))
      sim_args+=(--fault "data:$n:unplug:$ms"); what+="unplugged at data packet $n of $total, back after $ms ms"; want=1
      bound=$(awk -v ms="$ms" -v b="$prompt_bound" 'BEGIN { printf "%.1f", ms / 1000 + b }')
      total_bound=$(awk -v ms="$ms" -v b="$prompt_total" 'BEGIN { printf "%.1f", ms / 1000 + b }') ;;
  esac
}

broken=0 ok_runs=0 failed_runs=0 longest_failure=0.0 longest_prompt=0.0 longest_silent=0.0 longest_unplug=0.0
declare -a ok_secs=() failed_secs=()
longer() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
start=$SECONDS
echo "soak: $count updates, seed $seed, kernel $(uname -r)"
for ((u = 1; u <= count; u++)); do
  draw "$u"
  problems=()
  if ! plug "${sim_args[@]}"; then
    echo "FAIL  $u: $what: no gadget"; broken=$((broken + 1)); continue
  fi
  t0=$EPOCHREALTIME
  out=$(timeout 300 "$cli" update "$file" 2>&1)
  code=$?
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')

  # The controller that unplugged itself (which is what ended the run) comes
  # back, under the same node if nothing held the old one open.
  found=
  for ((i = 0; i < 100; i++)); do
    found=$(listed_node)
    [ -n "$found" ] && break
    sleep 0.1
  done
  holders=$(hidraw_holders)
  leftover=
  for comm in /proc/[0-9]*/comm; do
    read -r name 2> /dev/null < "$comm" && [ "$name" = zqd-update ] && leftover+="${comm%/comm} "
  done
  unplug

  [ "$code" = "$want" ] || problems+=("exit $code, wanted $want")
  if [ "$code" = 0 ]; then
    [ "$(field intact)$(field complete)" = 11 ] || problems+=("exit 0 but the controller has intact=$(field intact) complete=$(field complete)")
    grep -q "update complete" <<< "$out" || problems+=("exit 0 without 'update complete'")
  else
    quiet=$(awk -v last="$(field last_command_at)" -v gap="$(field longest_gap_ms)" -v end="$t1" \
      'BEGIN { if (last == "-" || last == "") { print "-"; exit } q = end - last; if (gap / 1000 > q) q = gap / 1000; printf "%.1f", q }')
    if [ "$quiet" = - ]; then
      problems+=("the controller received no command")
    elif longer "$quiet" "$bound"; then
      problems+=("the controller went ${quiet} s without a command, bound ${bound} s")
    fi
    longer "$secs" "$total_bound" && problems+=("the failed run took ${secs} s, bound ${total_bound} s")
  fi
  [ -n "$found" ] || problems+=("list no longer finds the controller")
  [ -z "$holders" ] || problems+=("hidraw descriptors left open by $holders")
  [ -z "$leftover" ] || problems+=("zqd-update left running: $leftover")

  ended=
  if [ "$code" = 0 ]; then ok_runs=$((ok_runs + 1)); ok_secs+=("$secs")
  else
    failed_runs=$((failed_runs + 1)); failed_secs+=("$secs")
    longer "$secs" "$longest_failure" && longest_failure=$secs
    if [ "$quiet" != - ]; then
      ended=", ${quiet} s without a command"
      case $what in
        *silent*) longer "$quiet" "$longest_silent" && longest_silent=$quiet ;;
        *unplugged*) longer "$quiet" "$longest_unplug" && longest_unplug=$quiet ;;
        *) longer "$quiet" "$longest_prompt" && longest_prompt=$quiet ;;
      esac
    fi
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok    $u: $what: exit $code in ${secs} s$ended ($summary)"
  else
    broken=$((broken + 1))
    echo "FAIL  $u: $what: $(IFS=';'; echo "${problems[*]}")"
    echo "      controller: $summary"
    sed 's/^/      | /' <<< "$out" | tail -n 15
  fi
done

median() { [ $# -gt 0 ] && printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p" || echo -; }
echo "soak: $count updates in $((SECONDS - start)) s (seed $seed): $ok_runs succeeded (median $(median "${ok_secs[@]}") s)," \
     "$failed_runs failed as their faults demand (median $(median "${failed_secs[@]}") s, longest $longest_failure s;" \
     "longest without a command: silent $longest_silent s, refused $longest_prompt s, unplugged $longest_unplug s), $broken broke a rule"
[ "$broken" = 0 ]
