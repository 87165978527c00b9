#!/usr/bin/env bash
# Installs the packages, builds what the program needs (orvantix-host, the plug-in probe beside it and what they link;
# the test command builds the rest), and starts orvantix-host. Arguments go to orvantix-host
# (default: --no-editor, on the default port 7887).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
ORVANTIX_BUILD_DIR=build ORVANTIX_TARGETS="orvantix-host orvantix-plugin-probe" bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release
if [ "$#" -eq 0 ]; then set -- --no-editor; fi
exec build/app/orvantix-host "$@"
