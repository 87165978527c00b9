#!/usr/bin/env bash
# Configures and builds everything (program, tests, benchmarks) into build/ (or $ORVANTIX_BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DORVANTIX_SANITIZER=thread.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ORVANTIX_BUILD_DIR:-build}"
jobs="${ORVANTIX_JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja "$@"
cmake --build "$build_dir" -j "$jobs"
