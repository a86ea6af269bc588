#!/bin/bash
# Runs one test program in a private D-Bus session on a private X server
# (display.sh), so parallel tests never meet.
export QT_QPA_PLATFORM=xcb
exec "$(dirname "$0")/../display.sh" -s 1920x1080x24 dbus-run-session -- "$@"
