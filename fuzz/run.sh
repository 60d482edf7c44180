#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a set time each, starting from its committed seed corpus, and
# prints one summary line per target (time, executions, coverage). New inputs go to a work folder in the
# build, never into the committed corpus; a crash leaves its input there as crash-* and fails the run.
#   fuzz/run.sh <fuzz build folder> [seconds per target] [target names...]
# FUZZ_JOBS=N runs N targets at once (2 by default; each still gets its full time); the lines come as
# targets end.
# FUZZ_INPUT_SECONDS (10 by default) is the time one input may take before it counts as a hang.
# When the fuzz build runs beside the suite (make test, fuzz/build-beside.sh), this waits for it first and
# fails with its log when it failed.
set -u
jobs=${FUZZ_JOBS:-2}
build=${1:?usage: fuzz/run.sh <fuzz build folder> [seconds] [targets...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/build-beside.sh" wait "$build" || exit 1
work="$build/fuzz-work"
mkdir -p "$work"
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do [ -x "$bin" ] && targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 2; }

# One target: its run, then its summary line (printed whole, so parallel lines never mix).
run_one() {
  local name=$1 bin="$build/fuzz/fuzz_$1" corpus="$work/$1" log="$work/$1.log" stop="$work/$1.stop"
  local start rc elapsed execs cov ft result fuzzer timer ended
  mkdir -p "$corpus" "$work/artifacts/$name"
  rm -f "$stop"
  start=$(date +%s)
  # libFuzzer counts -max_total_time in whole seconds and ends once more than that many have passed: told
  # one second, it fuzzes two. The stop file ends it when its time is up: libFuzzer reads it between inputs
  # once the corpus has run (every corpus input still runs), and ends as at its own bound, which stays
  # behind it should the file never come.
  "$bin" -max_total_time="$seconds" -stop_file="$stop" -timeout="${FUZZ_INPUT_SECONDS:-10}" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$name/" "$corpus" "$here/corpus/$name" >"$log" 2>&1 &
  fuzzer=$!
  sleep "$seconds" &
  timer=$!
  wait -n -p ended "$fuzzer" "$timer"
  rc=$?
  if [ "$ended" = "$timer" ]; then
    echo stop >"$stop"
    wait "$fuzzer"
    rc=$?
  else
    kill "$timer" 2>/dev/null
    wait "$timer" 2>/dev/null
  fi
  rm -f "$stop"
  elapsed=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -ao 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  [ $rc -eq 0 ] || result="FAILED (see $log; input in $work/artifacts/$name/)"
  printf '%-16s %8s %12s %8s %8s  %s\n' "$name" "$elapsed" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  return $rc
}

failed=0
printf '%-16s %8s %12s %8s %8s  %s\n' target seconds execs cov ft result
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$(( running - 1 ))
  fi
  run_one "$name" &
  running=$(( running + 1 ))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$(( running - 1 ))
done
exit $failed
