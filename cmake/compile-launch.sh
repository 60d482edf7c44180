#!/bin/sh
# Runs a compile (the command after this script's name: ccache and the compiler). A precompiled header is
# compiled from nothing: GCC reads the one a previous build left beside its header (the compile names that
# header with -include), and ccache would key the new one by the old one's contents, a key no fresh build
# folder ever makes, so every unit that uses it would miss the cache in a fresh clone after such a rebuild.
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
exec "$@"
