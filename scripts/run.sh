#!/usr/bin/env bash
# Installs what is missing, builds, and serves the bundled example site on :8080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build site
"$root/scripts/build.sh" default vitrine >&2
cd "$root/example"
echo "run.sh: serving $root/example (templates/ and static/); open http://localhost:8080/" >&2
exec "$root/build/vitrine"
