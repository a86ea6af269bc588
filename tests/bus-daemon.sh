#!/bin/bash
# dbus-daemon as tests/bus.sh starts it. A bus that root starts raises its
# descriptor limit to 65536 first and, where root may not (a container
# without CAP_SYS_RESOURCE), says so at every start: that one line is left
# out of what the bus says, the rest stays.
quiet() {
  # None of the pipes the bus reports its address on: dbus-run-session
  # reads them to their end.
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
  done
  exec grep --line-buffered -v 'Failed to set fd limit' >&2
}
# Its socket goes into the test's temporary folder (display.sh's is taken
# away however the test ends), not beside everyone's in /tmp; a folder too
# deep for a socket's name keeps bus.conf's /tmp.
address=()
if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ] && [ "${#TMPDIR}" -le 80 ]; then
  address=("--address=unix:tmpdir=$TMPDIR")
fi
exec dbus-daemon "$@" "${address[@]}" 2> >(quiet)
