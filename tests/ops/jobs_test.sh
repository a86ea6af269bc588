#!/usr/bin/env bash
# How many jobs scripts/test and scripts/run give the build and the tests:
# a person's CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL hold (no -j
# of theirs over them); otherwise the build takes no more jobs than the
# cores, nor than the memory available at 1 GiB a job (scripts/jobs).
#   jobs_test.sh SOURCE_DIR
set -euo pipefail
src=$1
skip() { echo "skipped: $*"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kolv-jobs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/build"
fail=0
expect() { # what, wanted, got
  if [ "$2" != "$3" ]; then echo "$1: wanted '$2', got '$3'"; fail=1; fi
}

# Stand-ins: four cores; cmake and ctest note how they were asked (a
# build that fails, so scripts/run ends there); apt-get and sudo only say
# that setup would install.
cat >"$tmp/bin/nproc" <<'EOF'
#!/bin/sh
echo 4
EOF
cat >"$tmp/bin/cmake" <<EOF
#!/bin/sh
[ "\$1" = --build ] || exit 0
echo "build \$* level=\${CMAKE_BUILD_PARALLEL_LEVEL-}" >>"$tmp/asked"
[ -z "\${KOLV_FAIL_BUILD:-}" ]
EOF
cat >"$tmp/bin/ctest" <<EOF
#!/bin/sh
case " \$* " in *" --output-on-failure "*) echo "ctest \$* level=\${CTEST_PARALLEL_LEVEL-}" >>"$tmp/asked" ;; esac
exit 0
EOF
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/installs"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
done
chmod +x "$tmp/bin"/*
export PATH="$tmp/bin:$PATH"

# The memory bound at its edges, and the cores'.
meminfo() { printf 'MemTotal:       99999999 kB\nMemFree:           1000 kB\nMemAvailable:   %s kB\n' "$1" >"$tmp/meminfo"; }
for c in "0 1" "1048575 1" "2097152 2" "3145727 2" "3145728 3" "104857600 4"; do
  set -- $c
  meminfo "$1"
  expect "jobs with $1 kB available" "$2" "$("$src/scripts/jobs" "$tmp/meminfo")"
done
printf 'MemTotal: 99999999 kB\nMemFree: 2097152 kB\n' >"$tmp/meminfo"
expect "jobs where only the free memory is known" 2 "$("$src/scripts/jobs" "$tmp/meminfo")"

# scripts/test and scripts/run: the build's and the tests' jobs, as set and unset.
asked() { # the lines a run noted, level settings and all
  rm -f "$tmp/asked"
  env KOLV_BUILD_DIR="$tmp/build" KOLV_RUN_SHOTS="$tmp/shots" "$@" >"$tmp/said" 2>&1 || true
  [ ! -s "$tmp/installs" ] || skip "packages are missing here, setup would install them ($(head -n 1 "$tmp/installs"))"
  cat "$tmp/asked" 2>/dev/null || true
}
has() { # what, line, word wanted (or !word not wanted)
  local word=${3#!}
  local found=no
  [[ " $2 " == *" $word "* ]] && found=yes
  if [ "${3:0:1}" = '!' ]; then expect "$1: $word" no "$found"; else expect "$1: $word" yes "$found"; fi
}
memory=$("$src/scripts/jobs")

out=$(asked env -u CMAKE_BUILD_PARALLEL_LEVEL -u CTEST_PARALLEL_LEVEL "$src/scripts/test")
has "test, unset: build" "$(grep '^build' <<<"$out")" "-j$memory"
has "test, unset: ctest" "$(grep '^ctest' <<<"$out")" "-j4"
out=$(asked env CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=3 "$src/scripts/test")
build=$(grep '^build' <<<"$out")
has "test, set: build" "$build" "level=2"
[[ $build != *" -j"* ]] || { echo "test, set: the build was given its jobs over the person's: $build"; fail=1; }
tests=$(grep '^ctest' <<<"$out")
has "test, set: ctest" "$tests" "level=3"
[[ $tests != *" -j"* ]] || { echo "test, set: ctest was given its jobs over the person's: $tests"; fail=1; }

out=$(asked env -u CMAKE_BUILD_PARALLEL_LEVEL KOLV_FAIL_BUILD=1 "$src/scripts/run")
has "run, unset: build" "$(grep '^build' <<<"$out")" "-j$memory"
out=$(asked env CMAKE_BUILD_PARALLEL_LEVEL=2 KOLV_FAIL_BUILD=1 "$src/scripts/run")
build=$(grep '^build' <<<"$out")
has "run, set: build" "$build" "level=2"
[[ $build != *" -j"* ]] || { echo "run, set: the build was given its jobs over the person's: $build"; fail=1; }
[ "$fail" = 0 ] || { echo "--- the last run said:"; cat "$tmp/said"; }
exit $fail
