#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need, and the npm packages that tests
# use as real peers (left out with `--program`; `--fixtures` adds the tools that remake test fixtures). Safe to run again: packages already present are skipped without touching the network.
# `--debian` installs the Debian packages only, `--npm` the npm packages only (`make test` configures the
# build, which needs the former and none of the latter, while the npm packages install).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
part=all
[ "${1:-}" = "--debian" ] && part=debian
[ "${1:-}" = "--npm" ] && part=npm

# `--fixtures`: also the tools that remake the committed test fixtures (tests/fixtures/*/make_*.sh), which
# neither the build nor the tests need.
lists=("$here"/deps/*.txt)
[ "${1:-}" = "--fixtures" ] && lists+=("$here"/deps/fixture-tools.list)
mapfile -t wanted < <(grep -hv '^\s*#' "${lists[@]}" | sed 's/\s*#.*//; s/\s*$//' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ "$part" != npm ] && ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$part" = debian ] && exit 0

# `--program`: the Debian packages of every list (the fuzzing toolchain's too) and the frontend's npm
# packages, without the tests' npm peers (`make run`).
program_only=0
[ "${1:-}" = "--program" ] && program_only=1

# npm packages for test peers live in their own folders, installed exactly as their committed lock file
# says (npm ci fails rather than resolve other versions); again only when absent or older than the lock.
# With a lock file npm needs no fresh metadata from the registry: --prefer-offline takes the packages from
# npm's cache when they are there (each still checked against the lock's hash) and fetches only what is
# missing, which halved a fresh checkout's install. The folders are installed side by side (each npm is
# mostly waiting on files), each with its output in a log of its own, shown when it fails.
npm_ci() {
  npm ci --no-audit --no-fund --loglevel=error --prefer-offline
}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
names=()
pids=()
for dir in "$here"/../tests/npm/*/; do
  ((program_only)) && break
  [ -f "$dir/package.json" ] || continue
  [ -f "$dir/package-lock.json" ] || { echo "install-deps: ${dir#"$here"/../} has no package-lock.json" >&2; exit 1; }
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ] \
    || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    name=${dir#"$here"/../}
    echo "install-deps: npm packages in $name"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm_ci && touch node_modules) > "$logs/${#pids[@]}.log" 2>&1 &
    names+=("$name")
    pids+=($!)
  fi
done

# The frontend is built from its lock file; `npm ci` here so the build itself never reaches the registry.
frontend="$here/../frontend"
if [ -f "$frontend/package-lock.json" ] && { [ ! -d "$frontend/node_modules" ] || [ "$frontend/package-lock.json" -nt "$frontend/node_modules" ]; }; then
  echo "install-deps: npm packages of the frontend"
  (cd "$frontend" && npm_ci && touch node_modules) > "$logs/${#pids[@]}.log" 2>&1 &
  names+=("frontend/")
  pids+=($!)
fi

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "install-deps: npm ci failed in ${names[$i]}:" >&2
    cat "$logs/$i.log" >&2
    failed=1
  fi
done
exit "$failed"
