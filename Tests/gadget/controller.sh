# The simulated controller as a USB gadget, for the guest scripts that source
# this (scenarios.sh, soak.sh). They set $sim (zqd-gadget-sim) and $work (a
# folder of their own) first.

# plug [SIM-OPTIONS...]: a fresh controller; $node is its update interface's
# hidraw node, $simpid its process.
plug() {
  "$sim" "$@" > "$work/sim.out" 2> "$work/sim.err" &
  simpid=$!
  node=
  local i
  for ((i = 0; i < 300; i++)); do
    node=$(sed -n 's/^ready //p' "$work/sim.out")
    [ -n "$node" ] && return 0
    kill -0 "$simpid" 2> /dev/null || break
    sleep 0.05
  done
  echo "  the controller did not come up: $(cat "$work/sim.err")"
  return 1
}

# unplug: ends the controller; $summary is what it received.
unplug() {
  kill -TERM "$simpid" 2> /dev/null
  wait "$simpid" 2> /dev/null
  simpid=
  summary=$(grep '^intact=' "$work/sim.out" | tail -n 1)
}

# field NAME: one figure of $summary.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<< "$summary"; }
