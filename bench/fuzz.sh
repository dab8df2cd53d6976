#!/usr/bin/env bash
# Runs every fuzz target for a fixed number of inputs and prints one line per
# target: inputs run, seconds, inputs per second, corpus entries and coverage.
#
#   bench/fuzz.sh [runs]            (default 10000000)
#
# Uses the ASan+UBSan build with the fuzz targets (make test-asan builds it;
# ASAN_BUILD=dir picks another). Each target starts from its committed seeds
# plus what earlier runs in that build folder found; nothing is written into
# fuzz/corpus. A target that finds a fault stops, and its input is kept in
# <build>/fuzz-artifacts/.
set -uo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-10000000}
BUILD=${ASAN_BUILD:-build-asan}
if ! ls "$BUILD"/fuzz/fuzz_* >/dev/null 2>&1; then
  echo "fuzz.sh: no fuzz targets in $BUILD (run make test-asan first)" >&2
  exit 2
fi
failed=0
printf '%-14s %10s %8s %10s %8s %8s %s\n' target runs seconds exec/s corpus cov result
for bin in "$BUILD"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  work="$BUILD/fuzz-corpus/$name"
  mkdir -p "$work" "$BUILD/fuzz-artifacts"
  log=$(mktemp)
  start=$(date +%s.%N)
  "$bin" -runs="$RUNS" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  end=$(date +%s.%N)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$work" | wc -l)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  rate=$(awk -v n="${runs:-0}" -v s="$secs" 'BEGIN { printf "%d", (s > 0 ? n / s : 0) }')
  result=ok
  if [ $rc -ne 0 ]; then result="FAILED (rc $rc, see $log)"; failed=1; else rm -f "$log"; fi
  printf '%-14s %10s %8s %10s %8s %8s %s\n' "$name" "${runs:-?}" "$secs" "$rate" "$corpus" "${cov:-?}" "$result"
done
exit $failed
