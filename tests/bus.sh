#!/bin/bash
# dbus-run-session for the tests: the program runs on a session bus of its
# own (bus.conf), started by bus-daemon.sh, which starts no service on
# demand.
#   tests/bus.sh [--] program...
[ "${1:-}" = -- ] && shift
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session --config-file="$here/bus.conf" --dbus-daemon="$here/bus-daemon.sh" -- "$@"
