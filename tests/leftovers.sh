#!/usr/bin/env bash
# What a test run left behind. The run gets a temporary folder of its own
# (TMPDIR) and a mark in its environment that every program it starts
# inherits; at the end that folder must be empty and no program of the run
# may be alive. Other runs on the machine, from other checkouts or not, have
# their own folder and mark, so nothing of theirs is ever named here.
#   leftovers.sh start BUILD      makes the run's folder and prints it; notes
#                                 this checkout's programs that run already
#   leftovers.sh check DIR BUILD  names what is left in DIR and every program
#                                 of the run still alive (after a bound for the
#                                 last ones to end), ends those, removes DIR;
#                                 fails when anything was left
# A program of the run: one whose environment holds KOLV_SUITE_RUN=DIR, or
# whose command line names BUILD or DIR (a program that cleared its
# environment) and that bears no other run's mark, unless it ran already
# before the run.
set -u
export LC_ALL=C

mode=${1:-}
if [ "$mode" = start ]; then
  build=$(cd "$2" && pwd -P) || exit 2
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kolv-suite.XXXXXX") || exit 2
  # Open to the tests that run programs as other users, as /tmp is.
  chmod 1777 "$dir"
  # The checker's own note, the one entry that may stay in the folder.
  before="$dir/.leftovers-before"
  : >"$before"
fi

# Fills ours with the run's living programs, each as "pid starttime command line".
ours=()
scan() {
  local dir=$1 build=$2 mark="KOLV_SUITE_RUN=$1"
  local -A parent=() start=() hit=()
  local p stat rest fields
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    read -r stat 2>/dev/null <"/proc/$p/stat" || continue
    rest=${stat##*) }
    read -ra fields <<<"$rest"
    [ "${fields[0]}" = Z ] && continue
    parent[$p]=${fields[1]}
    start[$p]=${fields[19]}
    local -a env=() argv=()
    mapfile -d '' -t env 2>/dev/null <"/proc/$p/environ"
    mapfile -d '' -t argv 2>/dev/null <"/proc/$p/cmdline"
    local e found="" theirs=""
    for e in "${env[@]}"; do
      case "$e" in
        "$mark") found=1 && break ;;
        KOLV_SUITE_RUN=*) theirs=1 && break ;;  # another run's, of this checkout too
      esac
    done
    if [ -z "$found" ] && [ -z "$theirs" ] && [ ${#argv[@]} -gt 0 ]; then
      case "${argv[*]}" in *"$build"/* | *"$dir"/* | *"$dir") found=1 ;; esac
    fi
    [ -n "$found" ] && hit[$p]="${argv[*]}"
  done
  # Not this checker, its own forks, nor what runs it.
  local -A mine=([$$]=1)
  local q=$$
  while [ -n "${parent[$q]:-}" ] && [ "$q" != 1 ]; do
    q=${parent[$q]}
    mine[$q]=1
  done
  ours=()
  for p in "${!hit[@]}"; do
    q=$p
    local skip=""
    while [ -n "$q" ] && [ "$q" != 1 ] && [ "$q" != 0 ]; do
      [ "$q" = $$ ] && skip=1 && break
      q=${parent[$q]:-}
    done
    [ -n "${mine[$p]:-}" ] || [ -n "$skip" ] && continue
    ours+=("$p ${start[$p]} ${hit[$p]}")
  done
}

if [ "$mode" = start ]; then
  scan "$dir" "$build"
  for o in "${ours[@]}"; do
    read -r p s _ <<<"$o"
    echo "$p $s" >>"$before"
  done
  echo "$dir"
  exit 0
fi

if [ "$mode" != check ] || [ $# -ne 3 ]; then
  echo "usage: leftovers.sh start BUILD | check DIR BUILD" >&2
  exit 2
fi
dir=$2
build=$(cd "$3" && pwd -P) || exit 2
before="$dir/.leftovers-before"
declare -A old=()
if [ -f "$before" ]; then
  while read -r p s; do old["$p $s"]=1; done <"$before"
fi

# The last test's programs may still be winding down: they get a while
# (KOLV_LEFTOVERS_GRACE seconds, 20 unless set).
left=()
until=$((SECONDS + ${KOLV_LEFTOVERS_GRACE:-20}))
while :; do
  scan "$dir" "$build"
  left=()
  for o in "${ours[@]}"; do
    read -r p s _ <<<"$o"
    [ -n "${old["$p $s"]:-}" ] || left+=("$o")
  done
  [ ${#left[@]} -eq 0 ] || [ "$SECONDS" -ge "$until" ] && break
  sleep 0.25
done

failed=0
for o in "${left[@]}"; do
  read -r p s cmd <<<"$o"
  echo "leftovers: still running: pid $p: $cmd"
  failed=1
done
for o in "${left[@]}"; do
  read -r p _ <<<"$o"
  kill -KILL "$p" 2>/dev/null
done

if [ -d "$dir" ]; then
  while IFS= read -r -d '' entry; do
    [ "$entry" = "$before" ] && continue
    if [ -L "$entry" ]; then kind="a link"
    elif [ -S "$entry" ]; then kind="a socket"
    elif [ -p "$entry" ]; then kind="a pipe"
    elif [ -d "$entry" ]; then
      # What it holds tells whose it was.
      inner=$(find "$entry" -mindepth 1 -maxdepth 3 -printf '%P\n' 2>/dev/null | sort | head -8 | paste -sd ' ')
      kind="a folder${inner:+ holding: $inner}"
    else kind="a file"; fi
    echo "leftovers: left in the temporary folder: ${entry#"$dir"/} ($kind)"
    failed=1
  done < <(find "$dir" -mindepth 1 -maxdepth 1 -print0 2>/dev/null | sort -z)
  rm -rf "$dir" || echo "leftovers: $dir could not be removed"
fi
if [ "$failed" = 0 ]; then
  echo "leftovers: none, neither in the temporary folder nor running"
else
  echo "leftovers: the tests left the above behind ($dir)"
fi
exit "$failed"
