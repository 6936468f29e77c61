# Shared by the window tests: a scratch folder, a runtime folder of their own
# (so that the program's single-instance socket is the test's own), the
# processes to end when the script does, and waiting for a condition.

work=$(mktemp -d)
# In /tmp, not under TMPDIR: a socket's path holds at most 107 bytes, and the
# test command's TMPDIR lies in the build tree, as deep as the checkout.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/zqd-run.XXXXXX)
export XDG_RUNTIME_DIR
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

wait_for() {   # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
