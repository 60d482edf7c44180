#!/usr/bin/env bash
# Runs one share of a GoogleTest program's tests in one process, in a shuffled order: every <count>-th
# test of its list, from the <index>-th (1 to count), as a filter on its command line. GoogleTest's own
# sharding reads two variables of the environment, which every child the tests start would inherit: a
# test that runs its own program again for one test would find that test outside its share and run none.
#   cmake/shard-tests.sh <program> <index> <count> [more arguments...]
set -u
program=${1:?usage: shard-tests.sh <program> <index> <count> [arguments...]}
index=${2:?usage: shard-tests.sh <program> <index> <count> [arguments...]}
count=${3:?usage: shard-tests.sh <program> <index> <count> [arguments...]}
shift 3
list=$("$program" --gtest_list_tests) || { echo "shard-tests.sh: $program could not list its tests" >&2; exit 1; }
# The list: a suite's name at the start of a line ("Suite."), its tests indented below it; either may be
# followed by a comment of its parameter ("# GetParam() = ..."). Disabled tests are not run here either.
filter=$(awk -v n="$count" -v i="$index" '
  /^[^ ]/ { suite = $1; next }
  $1 ~ /^DISABLED_/ || suite ~ /^DISABLED_/ { next }
  { if (k++ % n == i - 1) printf "%s%s%s", (m++ ? ":" : ""), suite, $1 }' <<<"$list")
[ -n "$filter" ] || filter="-*"
exec "$program" --gtest_shuffle --gtest_filter="$filter" "$@"
