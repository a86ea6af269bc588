#!/bin/bash
# Runs one test program in a private D-Bus session (bus.sh) on a private X
# server (display.sh), so parallel tests never meet. The bus starts no
# service on demand: the tests start what they need themselves.
export QT_QPA_PLATFORM=xcb
# A sanitized build: the GL driver that Qt loads for the real window leaks at
# the program's end and is unloaded before the leak check, so its report
# names no module a suppression could match. The host's programs run without
# the leak check; the app's own code is leak-checked by the app's tests.
case "${ASAN_OPTIONS:-}" in
  *detect_leaks=1*) export ASAN_OPTIONS="${ASAN_OPTIONS//detect_leaks=1/detect_leaks=0}" ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../display.sh" -s 1920x1080x24 "$here/../bus.sh" -- "$@"
