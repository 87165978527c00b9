#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a bounded time; any finding
# (crash, sanitizer report, hang, memory blow-up) fails the run and leaves its input in build-fuzz/.
#
#   bash scripts/fuzz.sh [seconds per target, 15 by default] [target ...]
#
# With no target named, every target of fuzz/CMakeLists.txt runs. ORVANTIX_FUZZ_FORK=N runs each
# target in N worker processes (libFuzzer's -fork), for long runs on a machine with cores to spare.
# ORVANTIX_FUZZ_PARALLEL=1 runs the targets side by side instead of one after another, each writing its
# output to build-fuzz/<target>.log, and prints each target's executions at the end; the run fails if
# any target found something.
# Each run starts from the target's seeds in fuzz/corpus/<target>/ (plus generated ones, see below)
# in a scratch folder, so a run never depends on what an earlier one found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: seconds must be a whole number above 0 (libFuzzer takes 0 as no limit)" >&2
  exit 2
fi
jobs="${ORVANTIX_JOBS:-$(nproc)}"
build_dir="${ORVANTIX_FUZZ_BUILD_DIR:-build-fuzz}"
fork="${ORVANTIX_FUZZ_FORK:-0}"
parallel="${ORVANTIX_FUZZ_PARALLEL:-0}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVANTIX_FUZZ=ON -DORVANTIX_BUILD_TESTS=OFF -DORVANTIX_BUILD_BENCH=OFF > /dev/null
mapfile -t all_targets < "$build_dir/fuzz/fuzz-targets.txt"
if [ "$#" -gt 0 ]; then
  targets=("$@")
  for t in "${targets[@]}"; do
    if ! printf '%s\n' "${all_targets[@]}" | grep -qx "$t"; then
      echo "fuzz.sh: unknown target $t (targets: ${all_targets[*]})" >&2
      exit 2
    fi
  done
else
  targets=("${all_targets[@]}")
fi
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]/%/_fuzz}"
build_path="$(cd "$build_dir" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Seeds made from the test suite's own fixtures, beside the committed ones.
generate_seeds() {
  case "$1" in
    session_document)
      # Every document of the session test corpus, so each refusal path starts covered.
      python3 - "$2" <<'PY'
import json, sys
for i, case in enumerate(json.load(open("tests/session/fixtures/checked-documents.json"))):
    with open(f"{sys.argv[1]}/checked-{i}.json", "w") as f:
        json.dump(case["document"], f)
PY
      ;;
    sample_file|impulse_response_file)
      # Short generated files of every container, sample format, channel count and common rate; the first
      # byte of a seed picks the container (0 WAV, 1 AIFF, 2 FLAC, 3 Ogg Vorbis).
      local into="$2" made="$work/made-$1" i=0
      mkdir -p "$made"
      while read -r ext selector rate channels format; do
        sox -q -n -r "$rate" -c "$channels" $format "$made/seed$i.$ext" synth 0.01 sine 440 vol 0.5
        { printf "\\$(printf '%03o' "$selector")"; cat "$made/seed$i.$ext"; } > "$into/seed$i"
        i=$((i + 1))
      done <<'SEEDS'
wav 0 48000 1 -b16
wav 0 44100 2 -b24
wav 0 96000 4 -b32
wav 0 22050 1 -b8
wav 0 48000 2 -efloating-point -b32
aif 1 44100 2 -b16
aif 1 48000 1 -b24
flac 2 44100 2 -b16
flac 2 48000 1 -b24
ogg 3 48000 2
SEEDS
      ;;
  esac
}

run_target() {
  local target="$1" corpus="$work/$1"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$target" ]; then
    cp -r "fuzz/corpus/$target/." "$corpus/"
  fi
  generate_seeds "$target" "$corpus"
  # An input of the control path takes milliseconds, yet one took 11 s on a loaded machine: the limit
  # for one input is set well above that, and a real hang still fails the run, only later.
  local options=(-max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=2048
                 -artifact_prefix="$build_path/$target-" -print_final_stats=1)
  case "$target" in
    midi_*)
      # The MIDI targets keep one set of services (and its input thread) across inputs, which holds what
      # earlier inputs set up; a leak check after every input would stop the world for each of them.
      options+=(-detect_leaks=0)
      ;;
  esac
  if [ "$fork" -gt 0 ]; then
    options+=(-fork="$fork")
  fi
  echo "== $target: ${seconds} s"
  "$build_path/fuzz/${target}_fuzz" "${options[@]}" "$corpus"
}

if [ "$parallel" = "1" ]; then
  declare -A pids
  for target in "${targets[@]}"; do
    run_target "$target" > "$build_path/$target.log" 2>&1 &
    pids[$target]=$!
  done
  failed=0
  for target in "${targets[@]}"; do
    if wait "${pids[$target]}"; then status=ok; else status=FAILED; failed=1; fi
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build_path/$target.log" | tail -1 | awk '{print $2}')"
    echo "$target: $status, ${runs:-?} executions (log: $build_dir/$target.log)"
  done
  exit "$failed"
fi

for target in "${targets[@]}"; do
  # A finding ends the run with a non-zero status, which ends this script.
  run_target "$target"
done
