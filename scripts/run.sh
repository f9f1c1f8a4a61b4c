#!/usr/bin/env bash
# Installs what is missing, builds, and serves the bundled example site on :8080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
VITRINE_BROWSER_TESTS=0 "$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVITRINE_TESTS=OFF
cd "$root/example"
exec "${VITRINE_BUILD_DIR:-$root/build}/vitrine"
