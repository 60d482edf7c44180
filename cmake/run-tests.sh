#!/usr/bin/env bash
# Runs the suite in the test build folder, each test once: every test program whole (in a shuffled order,
# its seed printed), the other checks beside them. When a program's whole run fails, its suites then run
# apart, each in a process of its own (CTest label `suite`), to tell a fault of one suite from one that
# only shows after another suite ran. The exit status is the whole run's. <jobs> are the cores the run may
# keep busy (make test gives nproc); the test programs run on one job more (below).
#   cmake/run-tests.sh <jobs> [more ctest arguments...]
set -u
jobs=${1:?usage: run-tests.sh <jobs> [ctest arguments...]}
shift
# The tests' files go to a file system in memory: the stores' and SQLite's syncs to the disk took a fifth
# to a third of the store, shell and application tests' time on two cores (59 s to 40 s, 93 s to 72 s,
# 28 s to 23 s), waiting behind every other writer of a shared disk. As root the run takes a mount
# namespace of its own, with a tmpfs on a fresh folder of the temporary directory that goes with the run
# (not /dev/shm: the program refuses to read below /dev). Elsewhere, or with VELKOR_TEST_TMPDIR=disk, the
# files stay on the disk. A test about reads from a disk makes its folder in VELKOR_TEST_DISK_TMPDIR.
if [ "${VELKOR_TEST_TMPDIR:-memory}" = memory ] && [ -z "${VELKOR_TEST_DISK_TMPDIR:-}" ] && [ "$(id -u)" -eq 0 ] \
  && unshare --mount --propagation private true 2>/dev/null; then
  disk=${TMPDIR:-/tmp}
  files=$(mktemp -d "$disk/velkor-tests-XXXXXX") || exit 1
  VELKOR_TEST_DISK_TMPDIR=$disk VELKOR_TEST_FILES=$files unshare --mount --propagation private -- bash -c '
    if mount -t tmpfs -o mode=1777 velkor-tests "$VELKOR_TEST_FILES"; then
      export TMPDIR=$VELKOR_TEST_FILES
    else
      echo "run-tests.sh: no tmpfs could be mounted; the test files stay on the disk" >&2
    fi
    exec bash "$@"' bash "$0" "$jobs" "$@"
  status=$?
  rmdir "$files" 2>/dev/null
  exit "$status"
fi
# The desktop tests (label desktop): one of them keeps about two thirds of a core busy, between its steps it
# waits for the window, its web view and the program's files. Holding one of the jobs, their chain left a
# core a third idle on two cores; it runs as a ctest of its own from their folder (its own Testing/ there),
# beside the other tests on all the jobs: one at a time up to five jobs, one more for every three after that
# (two on 7, five on 15). One at a time it took 228 s of a 3 min suite on 15 cores; two at a time on 7 cores
# it ends with the other tests (143 s to 160 s, they 131 s to 142 s); four at a time on 15 cores it took
# 83-97 s, longer than any test program. Where they take turns (no loopback of their own,
# tests/desktop/CMakeLists.txt) CTest runs them one at a time all the same. Its output comes after theirs;
# both runs count in the exit status.
desktop_log=""
if [ -f tests/desktop/CTestTestfile.cmake ]; then
  desktop_jobs=$((jobs / 3))
  [ "$desktop_jobs" -ge 1 ] || desktop_jobs=1
  desktop_log=$(mktemp "${TMPDIR:-/tmp}/velkor-desktop-tests-XXXXXX.log") || exit 1
  (cd tests/desktop && exec ctest --output-on-failure -j "$desktop_jobs" --timeout 300 -L '^desktop$' "$@") \
    >"$desktop_log" 2>&1 &
  desktop_pid=$!
fi
# The fuzzers' run (label beside, fuzz.run) waits for the clang fuzz build that make test runs beside the
# suite: in the one ctest it was started first (it asks for two jobs) and held two of the jobs idle for the
# whole build. It runs as a ctest of its own from its folder, as the desktop tests do, and starts its
# fuzzers the moment the build is done, on all the jobs: the build, at nice 19 beside the others, ends
# after them (on 6 and on 15 cores), and its fuzzers' run is then the end of the whole run; the fuzzers, a
# second each after their corpus, took 77 s two at a time on 2 cores (152 s when each fuzzed two).
fuzz_log=""
if [ -f fuzz/CTestTestfile.cmake ]; then
  fuzz_log=$(mktemp "${TMPDIR:-/tmp}/velkor-fuzz-run-XXXXXX.log") || exit 1
  fuzz_jobs=$jobs
  [ "$fuzz_jobs" -ge 2 ] || fuzz_jobs=2
  (cd fuzz && FUZZ_JOBS=$fuzz_jobs exec ctest --output-on-failure -L '^beside$' "$@") >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
# The programs run one more at a time than the jobs given: a part of their time they wait for their peers
# (Chromium, node, the model servers and child processes on loopback), and on two cores two of them beside
# the desktop chain left the cores idle for a share of the run (505 s); three at once kept the two cores
# 96 % busy (443 s and 466 s).
ctest --output-on-failure -j "$((jobs + 1))" --timeout 300 -LE '^(suite|desktop|beside)$' "$@"
status=$?
whole_status=$status
# A run beside the others (its pid, its log, its heading): its output after theirs, its status in the run's.
collect() {
  [ -n "$2" ] || return 0
  wait "$1"
  local beside_status=$?
  echo "== $3"
  cat "$2"
  rm -f "$2"
  [ "$status" -eq 0 ] && status=$beside_status
  return 0
}
collect "${fuzz_pid:-}" "$fuzz_log" "the fuzzers, run beside the others once the clang fuzz build was done (fuzz.run):"
collect "${desktop_pid:-}" "$desktop_log" "the desktop tests, run beside the others (tests/desktop):"
[ "$whole_status" -eq 0 ] && exit "$status"
failed=Testing/Temporary/LastTestsFailed.log
if [ -f "$failed" ]; then
  cp "$failed" Testing/Temporary/LastTestsFailed.whole.log
  programs=$(sed -n 's/^[0-9]*:\(.*\)\.whole\(\.[0-9]*\)\{0,1\}$/\1/p' "$failed" | sort -u | paste -sd'|')
  if [ -n "$programs" ]; then
    echo "== the suites of each program whose whole run failed, apart: ctest -L '^suite\$' -R '^($programs):'"
    ctest --output-on-failure -j "$jobs" --timeout 300 -L '^suite$' -R "^($programs):"
    echo "== the whole run's failures stay listed in Testing/Temporary/LastTestsFailed.whole.log"
  fi
fi
exit "$status"
