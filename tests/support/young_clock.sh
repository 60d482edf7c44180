#!/usr/bin/env bash
# Runs a command in a time namespace of its own whose monotonic and boot clocks read as on a machine started
# 100 seconds ago, whatever this machine's uptime. Tests that mix a fake clock (which starts at one hour)
# with the real monotonic clock pass on a machine up for long and fail here.
#
# Usage: young_clock.sh <command> [args...]. Needs the right to create a time namespace (root, or
# CAP_SYS_ADMIN); without it the run fails, so the check is never skipped unseen.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
uptime_s=$(cut -d. -f1 /proc/uptime)
offset=$(( uptime_s > 100 ? uptime_s - 100 : 0 ))
exec unshare --time --monotonic="-${offset}" --boottime="-${offset}" -- "$@"
