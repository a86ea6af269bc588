#!/usr/bin/env bash
# scripts/setup on this machine, where the suite's own run of it has put
# everything in place: it installs nothing, runs neither apt-get nor npm,
# says nothing and leaves nothing in the person's home.
set -euo pipefail
setup=$1
skip() { echo "skipped: $*"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kolv-setup-home.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home" "$tmp/bin"
# Stand-ins that only note that they were asked.
for tool in apt-get sudo npm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/asked"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
code=0
HOME=$tmp/home PATH=$tmp/bin:$PATH "$setup" >"$tmp/said" 2>&1 || code=$?
if grep -q '^apt-get\|^sudo' "$tmp/asked" 2>/dev/null; then
  skip "packages are missing here, setup would install them ($(head -n 1 "$tmp/asked"))"
fi
fail=0
[ "$code" = 0 ] || { echo "setup ended with $code"; fail=1; }
[ ! -s "$tmp/asked" ] || { echo "setup ran:"; cat "$tmp/asked"; fail=1; }
[ ! -s "$tmp/said" ] || { echo "setup said:"; cat "$tmp/said"; fail=1; }
left=$(cd "$tmp/home" && find . -mindepth 1)
[ -z "$left" ] || { echo "setup left in the home:"; echo "$left"; fail=1; }
exit $fail
