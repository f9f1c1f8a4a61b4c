#!/usr/bin/env bash
# Configures and builds a preset of CMakePresets.json: default (build/), sanitize (build-sanitize/)
# or fuzz (build-fuzz/). Usage: scripts/build.sh [preset] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
(($# == 0)) || shift
jobs=$(nproc)
((jobs <= 8)) || jobs=8
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
