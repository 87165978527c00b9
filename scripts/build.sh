#!/usr/bin/env bash
# Configures and builds into build/ (or $ORVANTIX_BUILD_DIR): everything (program, tests, benchmarks), or only the
# targets $ORVANTIX_TARGETS names (space-separated) and what they link.
# Extra arguments go to CMake's configure step, e.g. -DORVANTIX_SANITIZER=thread.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ORVANTIX_BUILD_DIR:-build}"
jobs="${ORVANTIX_JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja "$@"
if [ -n "${ORVANTIX_TARGETS:-}" ]; then
  read -r -a targets <<< "$ORVANTIX_TARGETS"
  cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "$jobs"
fi
