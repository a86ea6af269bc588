#!/usr/bin/env bash
# The configure's check of the npm packages: without them it stops with one
# line that says to run scripts/setup; with them it passes.
set -euo pipefail
check=$1 npm=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kolv-npm-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail=0
if cmake -DKOLV_NPM_DIR="$tmp" -P "$check" >"$tmp/said" 2>&1; then
  echo "an empty node_modules passed"; fail=1
fi
grep -q 'run scripts/setup' "$tmp/said" || { echo "no word of scripts/setup:"; cat "$tmp/said"; fail=1; }
[ "$(grep -c 'scripts/setup' "$tmp/said")" = 1 ] || { echo "said more than once:"; cat "$tmp/said"; fail=1; }
# The fonts alone are not enough: the flags are pictures the screens name.
mkdir -p "$tmp/fonts/@expo-google-fonts/unbounded/900Black"
: >"$tmp/fonts/@expo-google-fonts/unbounded/900Black/Unbounded_900Black.ttf"
cmake -DKOLV_NPM_DIR="$tmp/fonts" -P "$check" >/dev/null 2>&1 && { echo "fonts without flags passed"; fail=1; }
cmake -DKOLV_NPM_DIR="$npm" -P "$check" >"$tmp/said" 2>&1 || { echo "the real node_modules failed:"; cat "$tmp/said"; fail=1; }
exit $fail
