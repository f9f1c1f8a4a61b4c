#!/usr/bin/env bash
# Configures and builds a preset of CMakePresets.json: default (build/, with debug info and every
# test), release (build-release/vitrine, the program alone, to deploy), sanitize (build-sanitize/)
# or fuzz (build-fuzz/). Usage: scripts/build.sh [preset [target...]] [-DNAME=VALUE...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=default
if (($#)) && [[ $1 != -D* ]]; then
  preset=$1
  shift
fi
options=()
targets=()
for a in "$@"; do
  if [[ $a == -D* ]]; then options+=("$a"); else targets+=(--target "$a"); fi
done
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cd "$root"
cmake --preset "$preset" "${options[@]}" >/dev/null
cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
