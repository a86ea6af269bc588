#!/usr/bin/env bash
# kolv-reap against programs made here: one that leaves nothing keeps its
# exit code; one that leaves a program behind, even one whose parent is
# gone, fails with it named, and that program is ended.
#   reap_test.sh KOLV_REAP
set -u
reap=$1
fail() {
  echo "FAILED: $*"
  exit 1
}
"$reap" sh -c 'exit 3'
[ $? = 3 ] || fail "a clean program's exit code is not kept"
out=$(KOLV_REAP_GRACE=0 "$reap" sh -c '(sleep 300 &); (setsid sleep 301 &); exit 0' 2>&1)
code=$?
echo "$out"
[ "$code" = 1 ] || fail "a program that left others behind ends with $code"
for s in 300 301; do
  grep -qE "^kolv-reap: sh left running: pid [0-9]+: sleep $s\$" <<<"$out" || fail "sleep $s is not named"
  pid=$(sed -nE "s/^kolv-reap: sh left running: pid ([0-9]+): sleep $s\$/\1/p" <<<"$out")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && fail "sleep $s still runs"
done
echo "passed"
