#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer into build-tsan/ and runs every case labelled "threads"
# (see tests/CMakeLists.txt). Kept apart from scripts/test.sh: a second sanitized tree of the
# whole core roughly doubles a clean CI run on two cores. Set ORVANTIX_TSAN=1 to have
# scripts/test.sh run it too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ORVANTIX_JOBS:-$(nproc)}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTIX_SANITIZER=thread -DORVANTIX_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs"
cd build-tsan
TSAN_OPTIONS="halt_on_error=1 suppressions=$(pwd)/../tests/tsan.supp ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 -L '^threads$'
