#!/usr/bin/env bash
# The layer check against a small tree of its own: every way of writing an
# include that the compiler resolves into a layer above is caught, and what
# resolves elsewhere, or nowhere, is not.
#   layers_fixture_test.sh LAYERS_TEST
set -euo pipefail
check=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/kolv-layers.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/app/{service,model,ui,entry} "$tree"/host
touch "$tree"/app/ui/home.h "$tree"/app/model/model.h "$tree"/app/service/store.h \
  "$tree"/app/service/folders.h "$tree"/app/entry/main.h
cat >"$tree"/app/model/model.cpp <<'SRC'
#include "app/model/model.h"
#include "app/service/store.h"
#include <QString>
// #include "app/ui/home.h"
#include "ui/home.h"
#include "../ui/home.h"
#include <app/ui/home.h>
#  include   "app/ui/home.h"
SRC
# Compiled by no source of its own: its folder's include folders count.
printf '#include "ui/home.h"\n' >"$tree"/app/model/aside.h
printf '#include "../model/model.h"\n' >"$tree"/app/service/store.cpp
cat >"$tree"/host/host.cpp <<'SRC'
#include "app/entry/main.h"
#include "app/service/folders.h"
#include "app/service/store.h"
#include <app/model/model.h>
SRC
{
  echo "["
  for f in app/model/model.cpp app/service/store.cpp; do
    echo "{ \"directory\": \"$tree/build\","
    echo "  \"command\": \"/usr/bin/c++ -I$tree/app/.. -I$tree/app -isystem /usr/include -o x.o -c $tree/$f\","
    echo "  \"file\": \"$tree/$f\" },"
  done
  echo "{ \"directory\": \"$tree/build\","
  echo "  \"command\": \"/usr/bin/c++ -I $tree -o y.o -c $tree/host/host.cpp\","
  echo "  \"file\": \"$tree/host/host.cpp\" }"
  echo "]"
} >"$tree/compile_commands.json"

expected="app/model/aside.h:1: model includes app/ui/home.h, of ui
app/model/model.cpp:5: model includes app/ui/home.h, of ui
app/model/model.cpp:6: model includes app/ui/home.h, of ui
app/model/model.cpp:7: model includes app/ui/home.h, of ui
app/model/model.cpp:8: model includes app/ui/home.h, of ui
app/service/store.cpp:1: service includes app/model/model.h, of model
host/host.cpp:3: host includes app/service/store.h, of service
host/host.cpp:4: host includes app/model/model.h, of model"
code=0
got=$("$check" "$tree" "$tree/compile_commands.json") || code=$?
if [ "$code" != 1 ] || [ "$got" != "$expected" ]; then
  echo "exit $code (1 expected); said:"
  echo "$got"
  echo "expected:"
  echo "$expected"
  exit 1
fi
