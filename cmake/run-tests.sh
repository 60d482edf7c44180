#!/usr/bin/env bash
# Runs the suite in the test build folder, each test once: every test program whole (in a shuffled order,
# its seed printed), the other checks beside them. When a program's whole run fails, its suites then run
# apart, each in a process of its own (CTest label `suite`), to tell a fault of one suite from one that
# only shows after another suite ran. The exit status is the whole run's.
#   cmake/run-tests.sh <jobs> [more ctest arguments...]
set -u
jobs=${1:?usage: run-tests.sh <jobs> [ctest arguments...]}
shift
# The tests' files go to a folder in memory when the system has one (/dev/shm): the stores' and SQLite's
# syncs to the disk took a third of the store tests' time (60 s against 40 s on two cores) and waited
# behind every other writer of a shared disk. A test about reads from a disk makes its folder in
# VELKOR_TEST_DISK_TMPDIR, the TMPDIR this was started with. VELKOR_TEST_TMPDIR=disk keeps every file on
# the disk.
if [ "${VELKOR_TEST_TMPDIR:-memory}" = memory ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export VELKOR_TEST_DISK_TMPDIR=${TMPDIR:-/tmp}
  TMPDIR=$(mktemp -d /dev/shm/velkor-tests-XXXXXX) || exit 1
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
ctest --output-on-failure -j "$jobs" --timeout 300 -LE '^suite$' "$@"
status=$?
[ "$status" -eq 0 ] && exit 0
failed=Testing/Temporary/LastTestsFailed.log
if [ -f "$failed" ]; then
  cp "$failed" Testing/Temporary/LastTestsFailed.whole.log
  programs=$(sed -n 's/^[0-9]*:\(.*\)\.whole$/\1/p' "$failed" | sort -u | paste -sd'|')
  if [ -n "$programs" ]; then
    echo "== the suites of each program whose whole run failed, apart: ctest -L '^suite\$' -R '^($programs):'"
    ctest --output-on-failure -j "$jobs" --timeout 300 -L '^suite$' -R "^($programs):"
    echo "== the whole run's failures stay listed in Testing/Temporary/LastTestsFailed.whole.log"
  fi
fi
exit "$status"
