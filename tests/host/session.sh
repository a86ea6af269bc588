#!/bin/bash
# Runs one test program in a private D-Bus session and a private X server.
set -e
if [ -z "$KOLV_TEST_SESSION" ]; then
  KOLV_TEST_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
dir=$(mktemp -d)
mkfifo "$dir/display"
# -displayfd picks a free display itself, so parallel tests never collide.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
read -r display <"$dir/display"
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
"$@"
