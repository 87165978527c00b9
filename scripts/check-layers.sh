#!/usr/bin/env bash
# Holds the source tree to its map. The source folders stand in one line, from the top:
#
#   app > control > engine > render > mix > playback > hosting > builtin > midi > session > rt > platform, dsp
#
# A folder may include itself and any folder to its right; folders joined by "," stand side by side and include
# neither each other (platform/ and dsp/ at the bottom include nothing else). Fails, naming each include as
# file:line include, on
#   - an include that points up the line (or sideways, or into corvelle/ or a folder in no list);
#   - a file that includes anything in a top folder that is in no list: a new source folder joins the line;
#   - outside builtin/, an include of builtin/ other than the device kit's interfaces (the kit list below);
#     the built-in factory, which makes every device, and the consumers are the exceptions;
#   - an include of the engine itself (engine/HostEngine.h) from control/: the commands reach the engine through
#     its controllers (engine/EngineControllers.h) alone;
# and on a docs/architecture.md that no longer tells the truth: every path it names exists, and it carries the
# line above verbatim. The consumers (tests, benchmarks, fuzzers, the scripts' programs) may include every folder;
# corvelle/ includes only itself.
#
#   bash scripts/check-layers.sh [source tree, the checkout by default]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

line="app > control > engine > render > mix > playback > hosting > builtin > midi > session > rt > platform, dsp"
consumers="tests bench fuzz scripts"
self_only="corvelle"
# The device kit's interfaces: what the host reaches a device through (builtin/common/).
kit="ImpulseResponseTarget.h HardwareInsert.h BuiltinLatencyReport.h BuiltinStateReport.h BuiltinKindRow.h BuiltinRandom.h"
kit_exceptions="hosting/BuiltinFactory.cpp"
# Folders that reach the engine through its controllers only, never through the engine object's own header.
controller_only="control"
engine_header="engine/HostEngine.h"
doc="docs/architecture.md"

declare -A allowed=() role=()
IFS='>' read -r -a levels <<< "$line"
for i in "${!levels[@]}"; do
  IFS=', ' read -r -a peers <<< "${levels[$i]}"
  below=""
  for j in "${!levels[@]}"; do
    [ "$j" -gt "$i" ] && below="$below ${levels[$j]//,/ }"
  done
  for f in "${peers[@]}"; do
    [ -n "$f" ] || continue
    allowed[$f]=" $f $below "
    role[$f]=source
  done
done
for f in $consumers; do role[$f]=consumer; done
for f in $self_only; do allowed[$f]=" $f "; role[$f]=source; done

failed=0
report() # heading, then the offending lines
{
  echo "check-layers: $1" >&2
  printf '%s\n' "${@:2}" >&2
  failed=1
}

# The top folders that hold sources; a build folder (it has a CMakeCache.txt) and hidden folders are not the tree.
top_folders=()
for d in */; do
  d="${d%/}"
  [ -f "$d/CMakeCache.txt" ] && continue
  top_folders+=("$d")
done

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"'
for folder in "${top_folders[@]}"; do
  found="$(grep -rnE --include='*.h' --include='*.cpp' "$include_pattern" "$folder" || true)"
  [ -n "$found" ] || continue
  if [ -z "${role[$folder]:-}" ]; then
    report "$folder/ is in no list: a source folder joins the line, a consumer the consumers" \
      "$(printf '%s\n' "$found" | sed -E 's/^([^:]*:[0-9]+):/\1 /')"
    continue
  fi
  [ "${role[$folder]}" = consumer ] && continue
  up=() kitless=() engineless=()
  while IFS= read -r hit; do
    file="${hit%%:*}"; rest="${hit#*:}"; number="${rest%%:*}"; text="${rest#*:}"
    path="${text#*\"}"; path="${path%%\"*}"
    case "$path" in */*) ;; *) continue ;; esac   # a header beside the file
    target="${path%%/*}"
    [ -n "${role[$target]:-}" ] || [ -d "$target" ] || continue   # not a folder of the tree
    if [[ "${allowed[$folder]}" != *" $target "* ]]; then
      up+=("$file:$number $text")
    elif [ "$path" = "$engine_header" ] && [[ " $controller_only " == *" $folder "* ]]; then
      engineless+=("$file:$number $text")
    elif [ "$target" = builtin ] && [ "$folder" != builtin ] && [[ " $kit_exceptions " != *" $file "* ]]; then
      kitfile="${path#builtin/common/}"
      if [ "$kitfile" = "$path" ] || [[ " $kit " != *" $kitfile "* ]]; then
        kitless+=("$file:$number $text")
      fi
    fi
  done <<< "$found"
  [ "${#up[@]}" -eq 0 ] || report "$folder/ may include only$(echo "${allowed[$folder]}" | sed -E 's/ +/ /g; s/ $//'):" "${up[@]}"
  [ "${#kitless[@]}" -eq 0 ] || report "outside builtin/, only the kit's interfaces of builtin/common/ ($kit):" "${kitless[@]}"
  [ "${#engineless[@]}" -eq 0 ] || report "$folder/ reaches the engine through engine/EngineControllers.h, not $engine_header:" "${engineless[@]}"
done

# The map itself.
if [ ! -f "$doc" ]; then
  report "$doc is missing"
else
  grep -qF "$line" "$doc" || report "$doc does not draw the line:" "    $line"
  missing=()
  while IFS= read -r named; do
    [ -n "$named" ] && [ ! -e "$named" ] && missing+=("$doc names $named")
  done < <(grep -oE '\b[a-z_]+/[A-Za-z0-9_./-]+\.(h|cpp|md|py|sh)\b' "$doc" | sort -u)
  while IFS= read -r named; do
    [ -n "$named" ] && [ ! -d "$named" ] && missing+=("$doc names $named")
  done < <(grep -oE '`[a-z_]+(/[a-z_0-9]+)*/`' "$doc" | tr -d '`' | sort -u)
  [ "${#missing[@]}" -eq 0 ] || report "paths the map names that do not exist:" "${missing[@]}"
fi
exit "$failed"
