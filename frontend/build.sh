#!/usr/bin/env bash
# Builds the frontend into the folder given ($1) from the committed lock file: dependencies are installed
# with `npm ci` when missing or older than the lock file, then the pages are type-checked and bundled. The
# command and event types in src/generated/ are written before this runs, by the build's
# velkor_command_types_gen from the native declarations.
#
# A bundle is kept, as ccache keeps objects, under VELKOR_FRONTEND_CACHE (default ~/.cache/velkor/frontend),
# named by a hash of every file of this folder but its packages and tests (the sources, the generated types,
# the lock file, the build's configuration and scripts) and of the Node version. A fresh checkout of the same
# pages takes the bundle and the type check's build information from there instead of checking and bundling
# again; only a bundle whose pages passed the type check is kept. VELKOR_FRONTEND_CACHE=off builds afresh, and
# so does a build with ccache switched off (CCACHE_DISABLE): a cold build stays cold.
#
# The packages npm ci installs are kept there too, as a tar file named by a hash of the lock file, the package
# file and the Node and npm versions: a fresh checkout unpacks them (a second) instead of installing them
# again (ten seconds and more); the newest two are kept.
set -euo pipefail
out=$1
cd "$(dirname "$0")"
# `make test` installs the npm packages beside the build (scripts/beside.sh, in the folder VELKOR_NPM_BESIDE
# names): they are there once that install is done, and its failure is this step's.
if [ -n "${VELKOR_NPM_BESIDE:-}" ]; then
  bash ../scripts/beside.sh wait "$VELKOR_NPM_BESIDE"
fi
cache=${VELKOR_FRONTEND_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velkor/frontend}
case "${CCACHE_DISABLE:-}" in "" | 0 | false | no) ;; *) cache=off ;; esac
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  packages=""
  if [ "$cache" != off ]; then
    packages=$cache/node_modules-$({ node --version; npm --version; sha256sum package.json package-lock.json; } |
                                  sha256sum | cut -c1-32).tar
  fi
  if [ -n "$packages" ] && [ -f "$packages" ]; then
    rm -rf node_modules
    tar -xf "$packages"
    touch "$packages"
  else
    npm ci --no-audit --no-fund --loglevel=error --prefer-offline
    if [ -n "$packages" ]; then
      mkdir -p "$cache"
      partial=$(mktemp "$cache/.new-XXXXXX")
      tar -cf "$partial" node_modules
      mv -f "$partial" "$packages"
      ls -1t "$cache"/node_modules-*.tar 2>/dev/null | tail -n +3 | while read -r stale; do rm -f "$stale"; done
    fi
  fi
  touch node_modules
fi
tsc_cache=${VELKOR_TSC_CACHE:-node_modules/.cache/tsc}
key=""
if [ "$cache" != off ]; then
  # Vite and vitest write their bundled config beside the source for a moment (vite.config.ts.timestamp-*.mjs);
  # a build or test run beside this one (another build folder's) may have one there now, gone before it is read.
  key=$({ node --version
          find . -path ./node_modules -prune -o -path ./tests -prune -o -path ./dist -prune -o \
            -name '*.config.ts.timestamp-*' -prune -o -type f -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum; } | sha256sum | cut -c1-32)
fi
if [ -n "$key" ] && [ -f "$cache/$key/done" ]; then
  rm -rf "$out"
  mkdir -p "$out" "$tsc_cache"
  cp -R "$cache/$key/dist/." "$out/"
  cp "$cache/$key/src.tsbuildinfo" "$tsc_cache/src.tsbuildinfo"
  touch "$cache/$key/done"
  exit 0
fi
# The check's build information is kept where VELKOR_TSC_CACHE says (the build tree), so the pages' own type
# check in the test suite only checks again what changed since.
./node_modules/.bin/tsc --noEmit -p . --incremental --tsBuildInfoFile "$tsc_cache/src.tsbuildinfo"
./node_modules/.bin/vite build --logLevel warn --outDir "$out" --emptyOutDir
if [ -n "$key" ]; then
  # Written aside and renamed into place, so a build beside this one never reads half an entry; the entries
  # used longest ago beyond the newest 20 go.
  mkdir -p "$cache"
  entry=$(mktemp -d "$cache/.new-XXXXXX")
  cp -R "$out" "$entry/dist"
  cp "$tsc_cache/src.tsbuildinfo" "$entry/src.tsbuildinfo"
  touch "$entry/done"
  mv -T "$entry" "$cache/$key" 2>/dev/null || rm -rf "$entry"
  ls -1t "$cache"/*/done 2>/dev/null | tail -n +21 | while read -r stale; do rm -rf "$(dirname "$stale")"; done
fi
