# Shared by the window tests: a scratch folder that also holds the program's
# single-instance lock and socket (so that they are the test's own, not the
# user's), the processes to end when the script does, and waiting for a condition.

work=$(mktemp -d)
export ZQD_INSTANCE_DIR=$work/run
mkdir -m 700 "$ZQD_INSTANCE_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {   # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
