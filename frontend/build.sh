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
./node_modules/.bin/tsc --noEmit -p .
./node_modules/.bin/vite build --logLevel warn --outDir "$out" --emptyOutDir
