#!/usr/bin/env bash
# The leftovers check against runs made here: one that leaves nothing, and
# one that leaves a folder, a socket and a program beside a program of
# another run and one that ran before, which it must not name.
set -u
check=$(dirname "$0")/leftovers.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/kolv-leftovers-test.XXXXXX") || exit 1
spared=()
finish() {
  for p in "${spared[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT
build="$work/build"
mkdir -p "$build"
fail() {
  echo "FAILED: $*"
  exit 1
}

run=$("$check" start "$build") || fail "start"
out=$("$check" check "$run" "$build") || fail "a clean run fails: $out"
[ "$out" = "leftovers: none, neither in the temporary folder nor running" ] || fail "clean run said: $out"
[ ! -e "$run" ] || fail "the clean run's folder stays"

# One that ran before the run, and one of another run, both naming the build.
setsid sh -c 'sleep 300; :' "$build/before" &
spared+=($!)
run=$("$check" start "$build") || fail "start"
KOLV_SUITE_RUN="$work/another-run" setsid sh -c 'sleep 300; :' "$build/theirs" &
spared+=($!)
mkdir -p "$run/kolv-tunnel-abc/run"
KOLV_SUITE_RUN=$run setsid socat UNIX-LISTEN:"$run/kolvd.sock",fork /dev/null &
ours=$!
for _ in $(seq 200); do [ -S "$run/kolvd.sock" ] && break; sleep 0.05; done
out=$(KOLV_LEFTOVERS_GRACE=0 "$check" check "$run" "$build")
code=$?
echo "$out"
[ "$code" = 1 ] || fail "a run that left things ends with $code"
grep -qxF "leftovers: still running: pid $ours: socat UNIX-LISTEN:$run/kolvd.sock,fork /dev/null" <<<"$out" ||
  fail "the run's program is not named"
grep -qxF "leftovers: left in the temporary folder: kolv-tunnel-abc (a folder holding: run)" <<<"$out" ||
  fail "the folder is not named"
grep -qxF "leftovers: left in the temporary folder: kolvd.sock (a socket)" <<<"$out" ||
  fail "the socket is not named"
[ "$(grep -c '^leftovers: still running' <<<"$out")" = 1 ] || fail "another run's or an older program is named"
kill -0 "$ours" 2>/dev/null && fail "the run's program still runs"
for p in "${spared[@]}"; do kill -0 "$p" 2>/dev/null || fail "a program not of the run was ended"; done
wait "$ours" 2>/dev/null
[ ! -e "$run" ] || fail "the run's folder stays"
echo "passed"
