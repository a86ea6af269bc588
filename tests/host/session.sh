#!/bin/bash
# Runs one test program in a private D-Bus session on a private X server
# (display.sh), so parallel tests never meet. The bus and what it starts on
# demand (a keyring the program asks for) keep their files in a home of
# their own in display.sh's temporary folder; the program keeps its own.
case "${1:-}" in
--bus)
  shift
  mkdir -p "$TMPDIR/bus-home" || exit 1
  export KOLV_HOME="$HOME" KOLV_DATA_HOME="${XDG_DATA_HOME-}" KOLV_DATA_SET="${XDG_DATA_HOME+1}"
  HOME="$TMPDIR/bus-home" XDG_DATA_HOME="$TMPDIR/bus-home/data" exec "$(dirname "$0")/../bus.sh" -- "$0" --program "$@"
  ;;
--program)
  shift
  export HOME="$KOLV_HOME"
  if [ -n "$KOLV_DATA_SET" ]; then export XDG_DATA_HOME="$KOLV_DATA_HOME"; else unset XDG_DATA_HOME; fi
  unset KOLV_HOME KOLV_DATA_HOME KOLV_DATA_SET
  exec "$@"
  ;;
esac
export QT_QPA_PLATFORM=xcb
exec "$(dirname "$0")/../display.sh" -s 1920x1080x24 "$0" --bus "$@"
