#!/usr/bin/env bash
# Runs a command (a desktop test) with a loopback of its own: a network namespace whose lo is up, so that
# nothing it or the programs it starts bind or connect to on 127.0.0.1 meets another test's.
#
# The WebDriver picks the port of the program's inspector server by binding port 0 and closing it again,
# and the program binds it only a second or more later, on its way through start-up: a program or driver
# of a test beside it took the port meanwhile, and a driver then started its session in another test's
# program (that test lost its own session). The program's fixed ports (the hand-off doorbell) are the
# same on every copy too.
#
# With VELKOR_TEST_LAN set, the namespace also looks like a machine on a local network: lo carries the
# address 10.9.0.2 and the default route leaves through it, so the program finds a local-network address
# (what it tells phones to use) while every packet still stays inside the namespace.
#
# As root: a network namespace. As another user: a user namespace mapping the user to root long enough to
# bring lo up, and inside it one mapping root back to the user (a headed Chromium keeps its sandbox only
# when not root). With neither to be had the command does not run and the status is 125 (`own_loopback.sh
# true` tells whether they can be had).
set -u
LAN=""
if [ -n "${VELKOR_TEST_LAN:-}" ]; then
  LAN='ip addr add 10.9.0.2/24 dev lo && ip route add default dev lo src 10.9.0.2 || exit 125; '
fi
[ "$#" -gt 0 ] || { echo "usage: own_loopback.sh <command> [arguments...]" >&2; exit 2; }
if [ "$(id -u)" -eq 0 ]; then
  unshare --net true 2>/dev/null || { echo "own_loopback.sh: no network namespace can be made" >&2; exit 125; }
  exec unshare --net -- bash -c 'ip link set lo up || exit 125; '"$LAN"'exec "$@"' bash "$@"
fi
unshare --user --map-root-user --net true 2>/dev/null ||
  { echo "own_loopback.sh: no user and network namespace can be made" >&2; exit 125; }
exec unshare --user --map-root-user --net -- bash -c '
  ip link set lo up || exit 125
  '"$LAN"'
  exec unshare --user --map-user="$0" --map-group="$1" -- "${@:2}"' "$(id -u)" "$(id -g)" "$@"
