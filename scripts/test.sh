#!/usr/bin/env bash
# Installs the packages, builds, and runs the whole test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
# The includes between the subsystems point one way; a second's check before a long build.
bash scripts/check-layers.sh
bash scripts/install-deps.sh
# Everything: the program, every test, benchmark and test plug-in.
ORVANTIX_TARGETS= ORVANTIX_BUILD_DIR=build bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release
jobs="${ORVANTIX_JOBS:-$(nproc)}"
# A JACK client killed while opening (SIGKILL, a crash) can leave libjack's shared metadata database
# locked, and every later client (each orvantix-host start scans for JACK) then hangs. With no JACK
# server running nothing uses it, so a stale one is cleared before the suite.
if ! pgrep -x jackd >/dev/null 2>&1; then
  rm -rf "/dev/shm/jack_db-$(id -u)"
fi
cd build
# A run with no tests is an error, and a test may skip only for a missing program of the machine.
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 --output-junit ctest-junit.xml
python3 ../scripts/check-test-skips.py ctest-junit.xml
cd ..
# Every libFuzzer target (clang) runs for a bounded time, 15 s each by default; any finding fails CI.
bash scripts/fuzz.sh "${ORVANTIX_FUZZ_SECONDS:-15}"
# ThreadSanitizer over the threaded engine tests, on request (it adds a second full build).
if [ "${ORVANTIX_TSAN:-0}" = "1" ]; then
  bash scripts/tsan.sh
fi
