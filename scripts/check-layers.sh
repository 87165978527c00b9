#!/usr/bin/env bash
# Fails when a folder includes a header of a folder it must not: the includes between the subsystems point one
# way, down to platform/ and dsp/, which include nothing above them. Prints every include that breaks a rule.
#
#   bash scripts/check-layers.sh [source tree, the checkout by default]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

above="app control corvelle engine hosting midi playback render session builtin"
# Each rule: a folder, then the folders whose headers it must not include.
rules=(
  "platform: dsp $above"
  "dsp: platform $above"
  "builtin: engine playback control render session"
  "control: builtin"
  "engine: builtin"
  "midi: engine"
  "playback: builtin control"
)

failed=0
for rule in "${rules[@]}"; do
  folder="${rule%%:*}"
  read -r -a banned <<< "${rule#*:}"
  [ -d "$folder" ] || continue
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($(IFS='|'; echo "${banned[*]}"))/"
  if found="$(grep -rnE --include='*.h' --include='*.cpp' "$pattern" "$folder")"; then
    echo "check-layers: $folder/ must not include ${banned[*]}:" >&2
    echo "$found" >&2
    failed=1
  fi
done
exit "$failed"
