#!/usr/bin/env bash
# The clang fuzz build run beside the suite (`make test`): the suite starts as soon as the sanitizer build is
# done, and this build takes the processor time the suite leaves (at nice 19, on fewer jobs than the suite's,
# so the compilers' memory stays below one full build's). The suite's fuzz.run waits for it before it runs
# the fuzzers (fuzz/run.sh), and `make test` waits for it at the end and fails when it failed.
#   fuzz/build-beside.sh start <fuzz build folder> <jobs> [seconds]   starts it and returns at once
#   fuzz/build-beside.sh wait <fuzz build folder>     waits for it: its exit status, its failure shown
#   fuzz/build-beside.sh finish <fuzz build folder>   the same, then its marks are removed (make test's end)
# While it runs, <folder>/beside.lock is held (flock) by the shell that runs it, and names the time by which
# the build is stopped (seconds, FUZZ_BUILD_SECONDS in make test, an hour by default); beside.status then
# holds its exit status and beside.log its output. Without beside.lock nothing runs beside: wait returns 0.
set -u
command=${1:?usage: build-beside.sh start|wait|finish <fuzz build folder> [jobs] [seconds]}
dir=${2:?usage: build-beside.sh start|wait|finish <fuzz build folder> [jobs] [seconds]}
lock=$dir/beside.lock
status=$dir/beside.status
log=$dir/beside.log

# The failing steps of the log (ninja's FAILED: line, the command and the compiler's messages), or the whole
# log when no step failed (a configuration or a stop at the bound).
show_failure() {
  echo "== the clang fuzz build ($dir) failed (exit $1); its log, $log:"
  if grep -q '^FAILED: ' "$log" 2>/dev/null; then
    sed -n '/^FAILED: /,$p' "$log"
  else
    cat "$log" 2>/dev/null
  fi
}

case $command in
start)
  jobs=${3:?usage: build-beside.sh start <fuzz build folder> <jobs> [seconds]}
  seconds=${4:-3600}
  mkdir -p "$dir" || exit 1
  rm -f "$status"
  exec 9>"$lock" || exit 1
  if ! flock -x -n 9; then
    echo "build-beside.sh: a fuzz build already runs beside a suite in $dir" >&2
    exit 1
  fi
  echo "$(( $(date +%s) + seconds ))" >&9
  # The lock stays held by this subshell's copy of descriptor 9 (the build itself does not inherit it, so a
  # process it leaves behind cannot hold it) until the status is written. Ninja is called itself (the fuzz
  # build is configured for it): stopped at the bound, or by the terminal's Ctrl-C with make, it stops the
  # compilers it runs; timeout stays in the terminal's process group (--foreground) for that.
  (
    nice -n 19 timeout --foreground --kill-after=30 "$seconds" ninja -C "$dir" -j "$jobs" velkor_fuzz \
      >"$log" 2>&1 9>&-
    rc=$?
    [ "$rc" -ne 124 ] || echo "build-beside.sh: stopped after ${seconds} s" >>"$log"
    # Its processor time, which the suite's own count does not hold: `times` (run in this shell itself,
    # not in a pipe or a substitution, which would fork) prints this shell's, then its children's.
    echo "build-beside.sh: processor time (user, system) of this shell, then of the build:" >>"$log"
    times >>"$log"
    echo "$rc" >"$status"
  ) &
  exit 0
  ;;
wait|finish)
  [ -e "$lock" ] || exit 0
  # The build is stopped at its deadline; the wait gives it a minute more to write its status.
  deadline=$(head -1 "$lock" 2>/dev/null)
  case $deadline in ''|*[!0-9]*) deadline=$(date +%s) ;; esac
  bound=$(( deadline - $(date +%s) + 60 ))
  [ "$bound" -gt 0 ] || bound=1
  if ! flock -s -w "$bound" "$lock" true; then
    echo "build-beside.sh: the clang fuzz build in $dir did not end in time (its log: $log)" >&2
    exit 1
  fi
  rc=$(cat "$status" 2>/dev/null)
  [ "$command" = finish ] && rm -f "$lock" "$status"
  case $rc in
  0) exit 0 ;;
  '') echo "build-beside.sh: the clang fuzz build in $dir ended without a status (stopped from outside?);" \
        "its log: $log" >&2
      exit 1 ;;
  *) show_failure "$rc"; exit 1 ;;
  esac
  ;;
*)
  echo "usage: build-beside.sh start|wait|finish <fuzz build folder> [jobs] [seconds]" >&2
  exit 2
  ;;
esac
