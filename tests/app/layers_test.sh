#!/usr/bin/env bash
# The app's layers include only downward, as each folder's CMakeLists says:
# every "app/<layer>/" include of a file in app/ names its own layer or one
# it may use. A file that needs a layer above it is in the wrong layer.
#   layers_test.sh APP_DIR
set -euo pipefail
app=$1
declare -A may=(
  [config]="config"
  [service]="config service"
  [records]="config service records"
  [link]="config service link"
  [desktop]="config service records link desktop"
  [model]="config service records link desktop model"
  [ui]="config service records link desktop model ui"
  [entry]="config service records link desktop model ui entry"
)
fail=0
for dir in "$app"/*/; do
  layer=$(basename "$dir")
  [ "$layer" = qml ] && continue
  if [ -z "${may[$layer]+set}" ]; then
    echo "app/$layer: a folder of the app that no layer rule names"
    fail=1
    continue
  fi
  while IFS=: read -r file line used; do
    [[ " ${may[$layer]} " == *" $used "* ]] && continue
    echo "${file#"$app"/}:$line: app/$layer includes app/$used"
    fail=1
  done < <(grep -rnoE '^#include "app/[a-z_]+/' --include='*.h' --include='*.cpp' "$dir" |
           sed -E 's|#include "app/([a-z_]+)/$|\1|')
done
exit $fail
