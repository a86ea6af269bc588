#!/usr/bin/env bash
# The app's layers include only downward, as each folder's CMakeLists says,
# and the host reaches the app through its entry and the host-call layer.
# Each include is resolved as the compiler resolves it: a quoted name in the
# including file's folder first, then in the include folders the build gives
# that file (compile_commands.json; a header gets those of its folder's
# sources); whatever it names in app/ or host/ must be of a layer the file's
# layer may use. A file that needs a layer above it is in the wrong layer.
#   layers_test.sh SOURCE_DIR COMPILE_COMMANDS
set -euo pipefail
root=${1%/}
commands=$2
declare -A may=(
  [config]="config"
  [service]="config service"
  [records]="config service records"
  [link]="config service link"
  [desktop]="config service records link desktop"
  [model]="config service records link desktop model"
  [ui]="config service records link desktop model ui"
  [entry]="config service records link desktop model ui entry"
  # The host owns the window, the tray and the single instance; of the app
  # it calls the entry and the host-call layer.
  [host]="host entry desktop"
)
# Units below those layers that the host uses as the app does: the private
# folder check (made for it) and the logging categories (kolv.host among them).
declare -A open_to_host=([app/service/folders.h]=1 [app/service/log.h]=1)

# REPLY: the path without "." and ".." parts (no link is followed: none is
# needed). No subshell: it runs for every include.
normal() {
  local IFS=/ part out=()
  for part in $1; do
    case $part in
      "" | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  REPLY="/${out[*]}"
}

# REPLY: the layer a path of the tree is in (host, or app's folder), or "".
layer_of() {
  REPLY=""
  case $1 in
    "$root"/host/*) REPLY=host ;;
    "$root"/app/*/*)
      REPLY=${1#"$root"/app/}
      REPLY=${REPLY%%/*}
      ;;
  esac
}
# The app or the host folder a path is in.
top_of() {
  case $1 in
    "$root"/host/*) echo "$root/host" ;;
    *) echo "$root/app" ;;
  esac
}

# Include folders of every compiled source, of each source folder and of
# the app and the host as a whole.
declare -A quote_dirs=() angle_dirs=() folder_quote=() folder_angle=()
file="" cmd=""
while IFS= read -r line; do
  case $line in
    *'"command":'*) cmd=${line#*\"command\": \"} ;;
    *'"file":'*)
      file=${line#*\"file\": \"}
      normal "${file%\"*}"
      file=$REPLY
      q="" a=""
      read -ra words <<<"$cmd"
      for ((i = 0; i < ${#words[@]}; i++)); do
        w=${words[i]}
        case $w in
          -iquote) normal "${words[i + 1]}" && q+="$REPLY " ;;
          -iquote*) normal "${w#-iquote}" && q+="$REPLY " ;;
          -I) normal "${words[i + 1]}" && a+="$REPLY " ;;
          -I*) normal "${w#-I}" && a+="$REPLY " ;;
        esac
      done
      quote_dirs[$file]=$q
      angle_dirs[$file]=$a
      for f in "${file%/*}" "$(top_of "$file")"; do
        [[ " ${folder_angle[$f]:-} " == *" $a "* ]] && continue
        folder_quote[$f]+="$q"
        folder_angle[$f]+="$a"
      done
      ;;
  esac
done <"$commands"


directive='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'
fail=0
while IFS= read -r -d '' src; do
  normal "$src"
  src=$REPLY
  layer_of "$src"
  layer=$REPLY
  [ -n "$layer" ] || continue
  [ "$layer" = qml ] && continue
  shown=${src#"$root"/}
  if [ -z "${may[$layer]+set}" ]; then
    echo "$shown: app/$layer is a folder of the app that no layer rule names"
    fail=1
    continue
  fi
  if [ -n "${quote_dirs[$src]+set}" ]; then
    q=${quote_dirs[$src]} a=${angle_dirs[$src]}
  else
    f=${src%/*}
    [ -n "${folder_angle[$f]:-}" ] || f=$(top_of "$src")
    q=${folder_quote[$f]:-} a=${folder_angle[$f]:-}
  fi
  if [ -z "$a" ]; then
    echo "$shown: the build compiles nothing of it, so its includes cannot be resolved"
    fail=1
    continue
  fi
  n=0
  while IFS= read -r text; do
    n=$((n + 1))
    [[ $text =~ $directive ]] || continue
    kind=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
    dirs=$a
    [ "$kind" = '"' ] && dirs="${src%/*} $q $a"
    found=""
    for d in $dirs; do
      if [ -f "$d/$name" ]; then
        normal "$d/$name"
        found=$REPLY
        break
      fi
    done
    [ -n "$found" ] || continue
    layer_of "$found"
    used=$REPLY
    [ -n "$used" ] || continue
    [[ " ${may[$layer]} " == *" $used "* ]] && continue
    [ "$layer" = host ] && [ -n "${open_to_host[${found#"$root"/}]+set}" ] && continue
    echo "$shown:$n: $layer includes ${found#"$root"/}, of $used"
    fail=1
  done <"$src"
done < <(find "$root/app" "$root/host" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
exit $fail
