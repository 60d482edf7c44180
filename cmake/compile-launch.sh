#!/bin/sh
# Runs a compile (the command after this script's name: ccache, when installed, and the compiler).
#
# A precompiled header is compiled from nothing: GCC reads the one a previous build left beside its header (the
# compile names that header with -include), and ccache would key the new one by the old one's contents, a key
# no fresh build folder ever makes, so every unit that uses it would miss the cache in a fresh clone after such
# a rebuild.
#
# A build run beside another one (fuzz/build-beside.sh) is given a gate in VELKOR_COMPILE_GATE, a folder: while
# it holds the file `closed`, a compile runs only in one of the slots its file `slots` counts (a lock on
# slot.<n> each) and otherwise waits, looking again every half second, until a slot is free or the gate opens
# (`closed` removed, or its deadline, the number it holds, passed). The compiles waiting take the slots in
# the order they came (a ticket each in queue/, named by the time it was taken), which is the order the build
# started them in: its own, where the longest chain comes first. A compile in a slot asks the kernel to be
# the first process ended should the memory run out, so that the other build's compiles are not. Such an end
# reaches here as a failure like any other (ccache reports a compiler killed by a signal with its own status),
# so a compile that fails in a slot is run again once the gate has opened, and its messages are the second
# run's: a unit that does not compile fails the build as it would, later.
out=
header=
prev=
for arg in "$@"; do
  case "$prev" in
    -o) out=$arg ;;
    -x) case "$arg" in c-header | c++-header) header=1 ;; esac ;;
  esac
  prev=$arg
done
if [ -n "$header" ] && [ -n "$out" ]; then
  rm -f -- "$out"
fi
gate=${VELKOR_COMPILE_GATE:-}
[ -n "$gate" ] || exec "$@"

# Whether the gate is closed: its file is there and its deadline (read once) has not passed.
deadline=$(cat "$gate/closed" 2>/dev/null)
case $deadline in '' | *[!0-9]*) exec "$@" ;; esac
closed() {
  [ -f "$gate/closed" ] && [ "$(date +%s)" -lt "$deadline" ]
}

slots=$(cat "$gate/slots" 2>/dev/null)
case $slots in '' | *[!0-9]*) slots=0 ;; esac
mkdir -p "$gate/queue" 2>/dev/null
ticket=$gate/queue/$(date +%s%N).$$
: >"$ticket" 2>/dev/null
trap 'rm -f "$ticket"' EXIT
# Whether this compile's ticket is the oldest of those whose compile still waits (a ticket left by a compile
# that was stopped is removed).
first() {
  for t in "$gate"/queue/*; do
    [ -e "$t" ] || return 0
    if kill -0 "${t##*.}" 2>/dev/null; then
      [ "$t" = "$ticket" ]
      return
    fi
    rm -f "$t"
  done
  return 0
}
while closed; do
  n=0
  while first && [ "$n" -lt "$slots" ]; do
    # Descriptor 8 holds the slot's lock for as long as this shell and the compile run.
    if exec 8>"$gate/slot.$n" && flock -n 8; then
      rm -f "$ticket"
      messages=$(mktemp "${TMPDIR:-/tmp}/velkor-compile-XXXXXX") || exit 1
      if ({ echo 1000 >/proc/self/oom_score_adj; } 2>/dev/null; exec "$@") >"$messages" 2>&1; then
        cat "$messages"
        rm -f "$messages"
        exit 0
      fi
      rm -f "$messages"
      exec 8>&-
      while closed; do sleep 1; done
      exec "$@"
    fi
    exec 8>&-
    n=$((n + 1))
  done
  sleep 0.5
done
rm -f "$ticket"
exec "$@"
