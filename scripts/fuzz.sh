#!/usr/bin/env bash
# Builds the session document fuzzer with clang into build-fuzz/ and runs it for a bounded time
# (first argument, seconds; 60 by default). Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${ORVANTIX_JOBS:-$(nproc)}"
build_dir="${ORVANTIX_FUZZ_BUILD_DIR:-build-fuzz}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVANTIX_FUZZ=ON -DORVANTIX_BUILD_TESTS=OFF -DORVANTIX_BUILD_BENCH=OFF > /dev/null
cmake --build "$build_dir" -j "$jobs" --target session_document_fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/session/*.json "$work/"
# Every document of the session test corpus is a seed too, so each refusal path starts covered.
python3 - "$work" <<'PY'
import json, sys
for i, case in enumerate(json.load(open("tests/session/fixtures/checked-documents.json"))):
    with open(f"{sys.argv[1]}/checked-{i}.json", "w") as f:
        json.dump(case["document"], f)
PY
"$build_dir/fuzz/session_document_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build_dir/" -print_final_stats=1 "$work"
