#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; does nothing when all are there.
set -euo pipefail

packages=(g++ cmake ninja-build libboost1.81-dev libboost-url1.81-dev googletest libgtest-dev
          libbenchmark-dev media-types iproute2 nginx python3)
if [[ "${VITRINE_BROWSER_TESTS:-1}" != 0 ]]; then
  packages+=(chromium nodejs npm)
fi
# The libFuzzer targets build with clang and its runtime libraries.
if [[ "${VITRINE_FUZZ:-1}" != 0 ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A node already on PATH (another install) serves as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test drives Chromium through playwright-core, pinned by tests/browser/package-lock.json.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${VITRINE_BROWSER_TESTS:-1}" != 0 && ! -d "$root/tests/browser/node_modules/playwright-core" ]]; then
  npm ci --no-audit --no-fund --prefix "$root/tests/browser"
fi
