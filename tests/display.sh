#!/bin/bash
# Runs one program on a private X server, with a private temporary folder
# and cache, and takes them away when it ends, however it ends.
#   display.sh [-s WIDTHxHEIGHTxDEPTH] program [arguments...]
# Xvfb picks a free display itself (-displayfd): it takes the first number
# whose sockets it can hold, so it never meets another X server, whether or
# not that one left a lock file where this one looks.
set -u
screen=1600x1200x24
if [ "${1:-}" = -s ]; then
  screen=$2
  shift 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kolv-display.XXXXXX") || exit 1
xvfb=""
child=""
finish() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# A test run out of time is killed with everything it started, this script
# and the trap above included. A watcher that is no child of ours outlives
# that: it waits for the end of a pipe that only this script holds open,
# then removes the folder.
mkfifo "$dir/guard"
(setsid sh -c 'cat >/dev/null; rm -rf "$1"' guard "$dir" <"$dir/guard" >/dev/null 2>&1 &)
exec 9>"$dir/guard"

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" 9>&- &
xvfb=$!
read -r display <"$dir/display"
if [ -z "$display" ]; then
  echo "display.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
# No session bus but one a test starts itself (dbus-run-session): given an X
# display and no bus, libdbus launches a bus through dbus-launch, which kills
# that bus by its process id once the display is gone, long after the id may
# have gone to another test's process.
export DBUS_SESSION_BUS_ADDRESS=disabled:
# What the program and its children leave in the temporary folder (an
# aborted test's folders) goes with this one.
mkdir "$dir/tmp" "$dir/cache"
export TMPDIR="$dir/tmp"
# Caches that programs keep for the person (fontconfig's, Qt's compiled
# QML) stay here too, not in the real home.
export XDG_CACHE_HOME="$dir/cache"
# Fontconfig writes a missing cache into the first of its folders it may
# write, the system's own for root: ours comes first.
cat >"$dir/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <cachedir>$dir/cache/fontconfig</cachedir>
  <include ignore_missing="yes">${FONTCONFIG_FILE:-/etc/fonts/fonts.conf}</include>
</fontconfig>
EOF
export FONTCONFIG_FILE="$dir/fonts.conf"
"$@" 9>&- &
child=$!
wait "$child"
code=$?
child=""
exit "$code"
