#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a set time each, starting from its committed seed corpus, and
# prints one summary line per target (time, executions, coverage). New inputs go to a work folder in the
# build, never into the committed corpus; a crash leaves its input there as crash-* and fails the run.
#   fuzz/run.sh <fuzz build folder> [seconds per target] [target names...]
set -u
build=${1:?usage: fuzz/run.sh <fuzz build folder> [seconds] [targets...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz-work"
mkdir -p "$work"
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do [ -x "$bin" ] && targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 2; }

failed=0
printf '%-16s %8s %12s %8s %8s  %s\n' target seconds execs cov ft result
for name in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  corpus="$work/$name"
  mkdir -p "$corpus" "$work/artifacts/$name"
  log="$work/$name.log"
  start=$(date +%s)
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$name/" "$corpus" "$here/corpus/$name" >"$log" 2>&1
  rc=$?
  elapsed=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -ao 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (see $log; input in $work/artifacts/$name/)"
    failed=1
  fi
  printf '%-16s %8s %12s %8s %8s  %s\n' "$name" "$elapsed" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed
