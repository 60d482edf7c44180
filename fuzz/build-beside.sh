#!/usr/bin/env bash
# The clang fuzz build run beside the sanitizer build and the suite (`make test`), in the processor time they
# leave: at nice 19, its run and marks kept by scripts/beside.sh. The suite's fuzz.run waits for it before it
# runs the fuzzers (fuzz/run.sh), and `make test` waits for it at the end and fails when it failed.
#   fuzz/build-beside.sh start <fuzz build folder> <jobs> <seconds> <build folder> <build jobs>
#       starts it on <jobs>, then builds the other folder (cmake --build on <build jobs>), the fuzz build's
#       compiles held to the cores that build's compile pool leaves (below), and returns that build's status:
#       the fuzz build runs on when it is done, and is stopped when it failed
#   fuzz/build-beside.sh wait <fuzz build folder>     waits for it: its exit status, its failure shown
#   fuzz/build-beside.sh finish <fuzz build folder>   the same, then its marks are removed (make test's end)
#   fuzz/build-beside.sh stop <fuzz build folder>     stops it and removes its marks
#
# The sanitizer build's compiles at once are bounded by the machine's memory (its Ninja pool velkor_compile,
# CMakeLists.txt): on a machine with more cores than that pool's depth, those cores would stay idle while it
# builds (15 cores, 13 compiles: some 500 core-seconds of a cold build, half of what the fuzz build takes).
# The fuzz build's compiles take them through a gate (cmake/compile-launch.sh reads VELKOR_COMPILE_GATE): while
# the gate is closed, as many of its compiles run as there are such cores, and the others wait; a compile
# there is the kernel's first choice should the memory run out (the sanitizer build's are not touched) and is
# compiled again once the gate opens. With no core to spare (two cores, six) the fuzz build waits for the gate
# to open, as it ran before: after the sanitizer build.
set -u
usage="usage: build-beside.sh start <fuzz build folder> <jobs> <seconds> <build folder> <build jobs> | wait|finish|stop <fuzz build folder>"
command=${1:?$usage}
dir=${2:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
beside=$here/../scripts/beside.sh
gate=$dir/compile-gate

case $command in
start)
  jobs=${3:?$usage}
  seconds=${4:?$usage}
  build=${5:?$usage}
  build_jobs=${6:?$usage}
  mkdir -p "$dir" || exit 1
  # The compiles read the gate from the fuzz build's own folder: its path absolute.
  gate=$(cd "$dir" && pwd)/compile-gate
  rm -rf "$gate"
  depth=$(sed -n '/^pool velkor_compile$/,/depth/s/^ *depth = *//p' "$build/CMakeFiles/rules.ninja" 2>/dev/null)
  case $depth in ''|*[!0-9]*) depth=$build_jobs ;; esac
  spare=$(( build_jobs - depth ))
  [ "$spare" -gt 0 ] || spare=0
  mkdir -p "$gate" || exit 1
  echo "$spare" >"$gate/slots"
  # The gate's deadline is the fuzz build's: a compile waits no longer than the build may run.
  echo "$(( $(date +%s) + seconds ))" >"$gate/closed"
  VELKOR_COMPILE_GATE=$gate bash "$beside" start "$dir" "$seconds" \
    nice -n 19 ninja -C "$dir" -j "$jobs" velkor_fuzz || exit 1
  cmake --build "$build" -j "$build_jobs"
  built=$?
  if [ "$built" -eq 0 ]; then
    rm -f "$gate/closed"
  else
    bash "$beside" stop "$dir"
    rm -rf "$gate"
  fi
  exit "$built"
  ;;
wait|finish|stop)
  bash "$beside" "$command" "$dir"
  rc=$?
  [ "$command" = wait ] || rm -rf "$gate"
  exit "$rc"
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
