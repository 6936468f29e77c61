# Shared by the window tests: a scratch folder, a folder of their own for the
# program's single-instance lock and socket (so that they are the test's own,
# not the user's), no way to the machine's system bus, the processes to end
# when the script does, and waiting for a condition.

work=$(mktemp -d)
# In /tmp, not under TMPDIR: a socket's path holds at most 107 bytes, and the
# test command's TMPDIR lies in the build tree, as deep as the checkout.
ZQD_INSTANCE_DIR=$(mktemp -d /tmp/zqd-run.XXXXXX)
export ZQD_INSTANCE_DIR
# Updates run here against the simulated controller: on a desktop they would
# otherwise take the session's real inhibitor locks (/dev/null/... is a path no
# socket can have).
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/dev/null/no-system-bus
export DBUS_SYSTEM_BUS_ADDRESS
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$ZQD_INSTANCE_DIR"
}
trap cleanup EXIT

wait_for() {   # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
