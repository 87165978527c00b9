#!/usr/bin/env bash
# scripts/check-layers.sh on a copy of the source tree: the clean copy passes, and each planted fault (an include up
# the line, a sideways include at the bottom, corvelle/ included from a source folder, a device's own header
# outside builtin/, the engine's own header in control/, a source folder in no list, a path the map names that is gone, the line missing from the map)
# fails it with exit 1 and names the file and line at fault.
#
#   bash tests/app/CheckLayersScriptTest.sh <source tree>
set -uo pipefail
source_dir="$(cd "${1:?source tree}" && pwd)"
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
for d in "$source_dir"/*/; do
  d="${d%/}"
  [ -f "$d/CMakeCache.txt" ] || cp -r "$d" "$copy/"
done

failures=0
run() # expected exit, expected text in the output (or empty), case name
{
  local out rc
  out="$(bash "$copy/scripts/check-layers.sh" "$copy" 2>&1)"; rc=$?
  if [ "$rc" != "$1" ]; then
    echo "FAIL $3: exit $rc, expected $1"; echo "$out"; failures=$((failures + 1))
  elif [ -n "$2" ] && [[ "$out" != *"$2"* ]]; then
    echo "FAIL $3: the output does not name \"$2\""; echo "$out"; failures=$((failures + 1))
  elif [ "$1" = 0 ] && [ -n "$out" ]; then
    echo "FAIL $3: a clean tree printed"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $3"
  fi
}

# plant <file> <line>: a new file holding one include, checked, then removed.
plant() # file, include line, expected text, case name
{
  mkdir -p "$(dirname "$copy/$1")"
  printf '#pragma once\n%s\n' "$2" > "$copy/$1"
  run 1 "$3" "$4"
  rm -f "$copy/$1"
}

run 0 "" "the clean tree"
plant rt/Planted.h '#include "engine/HostEngine.h"' 'rt/Planted.h:2 #include "engine/HostEngine.h"' "an include up the line"
plant hosting/Planted.cpp '  #  include "mix/TrackChains.h"' 'hosting/Planted.cpp:2' "an indented include up the line"
plant platform/Planted.h '#include "dsp/DelayLine.h"' 'platform/Planted.h:2' "a peer at the bottom"
plant session/Planted.h '#include "corvelle/Planted.h"' 'session/Planted.h:2' "corvelle/ from a source folder"
plant mix/Planted.h '#include "builtin/common/BuiltinSvf.h"' 'mix/Planted.h:2' "a kit file that is no interface"
plant control/Planted.h '#include "builtin/effects1/BuiltinEffects1Kinds.h"' 'control/Planted.h:2' "a device family outside builtin/"
plant control/commands/Planted.cpp '#include "engine/HostEngine.h"' 'control/commands/Planted.cpp:2' "the engine's own header in control/"
plant newpart/Planted.cpp '#include "rt/RtFixedId.h"' 'newpart/' "a source folder in no list"

# What may stay: a consumer includes everything, builtin/ its own, the kit's interfaces reach the host.
printf '#include "app/Planted.h"\n#include "corvelle/Planted.h"\n' > "$copy/tests/Planted.cpp"
printf '#include "builtin/common/HardwareInsert.h"\n' > "$copy/mix/Planted.h"
run 0 "" "a consumer's includes and a kit interface"
rm -f "$copy/tests/Planted.cpp" "$copy/mix/Planted.h"

mv "$copy/mix/SessionBlock.h" "$copy/mix/SessionBlock.h.away"
run 1 "mix/SessionBlock.h" "a path the map names is gone"
mv "$copy/mix/SessionBlock.h.away" "$copy/mix/SessionBlock.h"

cp "$copy/docs/architecture.md" "$copy/architecture.md.kept"
sed -i 's/ > rt > / > /' "$copy/docs/architecture.md"
run 1 "does not draw the line" "the map without the line"
mv "$copy/architecture.md.kept" "$copy/docs/architecture.md"

run 0 "" "the clean tree again"
[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
