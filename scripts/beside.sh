#!/usr/bin/env bash
# Runs a command in the background, beside what comes next, and lets a later step wait for it: `make test`
# installs the npm packages beside the build and builds the clang fuzz build beside the suite
# (fuzz/build-beside.sh). A folder of its own holds the run's marks.
#   scripts/beside.sh start <folder> <seconds> <command...>   starts it and returns at once
#   scripts/beside.sh wait <folder>     waits for it: its exit status, its failure shown
#   scripts/beside.sh finish <folder>   the same, then its marks are removed
#   scripts/beside.sh stop <folder>     stops it (its processes), then removes its marks
# While it runs, <folder>/beside.lock is held (flock) by the shell that runs it, and names the time by which the
# command is stopped (<seconds> from its start); beside.status then holds its exit status and beside.log its
# output, beside.pid the process that runs it. Without beside.lock nothing runs beside: wait returns 0.
set -u
usage="usage: beside.sh start <folder> <seconds> <command...> | wait|finish|stop <folder>"
command=${1:?$usage}
dir=${2:?$usage}
lock=$dir/beside.lock
status=$dir/beside.status
log=$dir/beside.log
pidfile=$dir/beside.pid

# The failing steps of the log (a build's FAILED: line, the command and the compiler's messages), or the whole
# log when no step failed (an install, a configuration, a stop at the bound).
show_failure() {
  echo "== $1 ($dir) failed (exit $2); its log, $log:"
  if grep -q '^FAILED: ' "$log" 2>/dev/null; then
    sed -n '/^FAILED: /,$p' "$log"
  else
    cat "$log" 2>/dev/null
  fi
}

# What the log's first line names the run (start writes the command there).
what() { head -1 "$log" 2>/dev/null | sed -n 's/^beside.sh: running //p'; }

case $command in
start)
  seconds=${3:?$usage}
  shift 3
  [ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
  mkdir -p "$dir" || exit 1
  rm -f "$status" "$pidfile"
  exec 9>"$lock" || exit 1
  if ! flock -x -n 9; then
    echo "beside.sh: something already runs beside in $dir" >&2
    exit 1
  fi
  echo "$(( $(date +%s) + seconds ))" >&9
  echo "beside.sh: running $*" >"$log"
  # The lock stays held by this subshell's copy of descriptor 9 (the command does not inherit it, so a process
  # it leaves behind cannot hold it) until the status is written. timeout stays in the terminal's process group
  # (--foreground), so the terminal's Ctrl-C with make reaches the command (a build stops what it runs).
  (
    timeout --foreground --kill-after=30 "$seconds" "$@" >>"$log" 2>&1 9>&- &
    echo "$!" >"$pidfile"
    wait "$!"
    rc=$?
    [ "$rc" -ne 124 ] || echo "beside.sh: stopped after ${seconds} s" >>"$log"
    # Its processor time, which the caller's own count does not hold: `times` (run in this shell itself, not
    # in a pipe or a substitution, which would fork) prints this shell's, then its children's.
    echo "beside.sh: processor time (user, system) of this shell, then of the command:" >>"$log"
    times >>"$log"
    echo "$rc" >"$status"
  ) &
  exit 0
  ;;
wait|finish)
  [ -e "$lock" ] || exit 0
  # The command is stopped at its deadline; the wait gives it a minute more to write its status.
  deadline=$(head -1 "$lock" 2>/dev/null)
  case $deadline in ''|*[!0-9]*) deadline=$(date +%s) ;; esac
  bound=$(( deadline - $(date +%s) + 60 ))
  [ "$bound" -gt 0 ] || bound=1
  if ! flock -s -w "$bound" "$lock" true; then
    echo "beside.sh: $(what) in $dir did not end in time (its log: $log)" >&2
    exit 1
  fi
  rc=$(cat "$status" 2>/dev/null)
  name=$(what)
  [ "$command" = finish ] && rm -f "$lock" "$status" "$pidfile"
  case $rc in
  0) exit 0 ;;
  '') echo "beside.sh: $name in $dir ended without a status (stopped from outside?); its log: $log" >&2
      exit 1 ;;
  *) show_failure "$name" "$rc"; exit 1 ;;
  esac
  ;;
stop)
  [ -e "$lock" ] || exit 0
  # timeout passes the signal on to the command; a build stops the steps it runs.
  pid=$(cat "$pidfile" 2>/dev/null)
  case $pid in ''|*[!0-9]*) ;; *) kill -TERM "$pid" 2>/dev/null ;; esac
  flock -s -w 60 "$lock" true || echo "beside.sh: $(what) in $dir did not stop within a minute" >&2
  rm -f "$lock" "$status" "$pidfile"
  exit 0
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
