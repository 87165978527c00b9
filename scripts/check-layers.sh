#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it. The source folders stand in one line, from the top:
#
#   app > control > engine > render > mix > playback > hosting > builtin > midi > session > rt > platform, dsp
#
# A folder may include itself and any folder to its right; platform/ and dsp/ stand side by side at the bottom and
# include neither each other nor any other folder. corvelle/ includes only itself. Prints every include that breaks
# the line.
#
#   bash scripts/check-layers.sh [source tree, the checkout by default]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

line=(app control engine render mix playback hosting builtin midi session rt)
bottom=(platform dsp)
all=("${line[@]}" "${bottom[@]}" corvelle)

check() # folder, then the folders it may include
{
  local folder="$1"; shift
  [ -d "$folder" ] || return 0
  local banned=() f a ok
  for f in "${all[@]}"; do
    ok=0
    for a in "$folder" "$@"; do [ "$f" = "$a" ] && ok=1; done
    [ "$ok" = 1 ] || banned+=("$f")
  done
  local pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($(IFS='|'; echo "${banned[*]}"))/"
  local found
  if found="$(grep -rnE --include='*.h' --include='*.cpp' "$pattern" "$folder")"; then
    echo "check-layers: $folder/ may include only ${*:-nothing else}:" >&2
    echo "$found" >&2
    failed=1
  fi
}

failed=0
for i in "${!line[@]}"; do
  check "${line[$i]}" "${line[@]:$((i + 1))}" "${bottom[@]}"
done
check platform
check dsp
check corvelle
exit "$failed"
