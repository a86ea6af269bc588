#!/bin/bash
# dbus-run-session for the tests: the program runs on a session bus of its
# own, started by bus-daemon.sh.
#   tests/bus.sh [--] program...
[ "${1:-}" = -- ] && shift
exec dbus-run-session --dbus-daemon="$(cd "$(dirname "$0")" && pwd)/bus-daemon.sh" -- "$@"
