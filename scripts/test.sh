#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, in-process server, binary, browser).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVITRINE_TESTS=ON -DVITRINE_WERROR=ON "$@"
build=${VITRINE_BUILD_DIR:-$root/build}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
