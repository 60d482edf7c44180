#!/usr/bin/env bash
# Builds the frontend into the folder given ($1) from the committed lock file: dependencies are installed
# with `npm ci` when missing or older than the lock file, then the pages are type-checked and bundled. The
# command and event types in src/generated/ are written before this runs, by the build's
# velkor_command_types_gen from the native declarations.
set -euo pipefail
out=$1
cd "$(dirname "$0")"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi
# The check's build information is kept where VELKOR_TSC_CACHE says (the build tree), so the pages' own type
# check in the test suite only checks again what changed since.
./node_modules/.bin/tsc --noEmit -p . --incremental --tsBuildInfoFile "${VELKOR_TSC_CACHE:-node_modules/.cache/tsc}/src.tsbuildinfo"
./node_modules/.bin/vite build --logLevel warn --outDir "$out" --emptyOutDir
