#!/bin/bash
# Runs one test program in a private D-Bus session (bus.sh) on a private X
# server (display.sh), so parallel tests never meet. The bus starts no
# service on demand: the tests start what they need themselves.
export QT_QPA_PLATFORM=xcb
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../display.sh" -s 1920x1080x24 "$here/../bus.sh" -- "$@"
