#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (in build-asan/, the
# sanitizer tree of the test suite) and runs them.
#   scripts/fuzz.sh              a short run of each target, as the test suite does
#   scripts/fuzz.sh long [RUNS]  RUNS executions of each target (default 10 million);
#                                what it finds is kept in build-asan/found-*, crashes
#                                in build-asan/crash-*
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

targets=(fuzz_update_file fuzz_text_resource fuzz_bitmap)
dir=$(bash scripts/configure.sh asan)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

if [ "${1:-}" = long ]; then
  runs=${2:-10000000}
  declare -A corpus=([fuzz_update_file]=update_file [fuzz_text_resource]=text_resource [fuzz_bitmap]=bitmap)
  for t in "${targets[@]}"; do
    mkdir -p "$dir/found-$t"
    echo "== $t: $runs runs"
    status=0
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=0 "./Tests/fuzz/$t" -runs="$runs" -max_len=8192 \
        -rss_limit_mb=2048 -print_final_stats=1 "found-$t" "$root/Tests/fuzz/corpus/${corpus[$t]}" \
        > "long-$t.log" 2>&1) || status=$?
    # The last progress line carries the coverage; then the totals and any finding.
    grep -E '^#[0-9]+' "$dir/long-$t.log" | tail -1
    grep -E '^Done|^stat::|ERROR|SUMMARY|runtime error|crash-' "$dir/long-$t.log" || true
    [ "$status" -eq 0 ] || { echo "$t: finding, see $dir/long-$t.log"; exit 1; }
  done
else
  ctest --test-dir "$dir" --output-on-failure -R Fuzz
fi
