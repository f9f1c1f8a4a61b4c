#!/usr/bin/env bash
# Lighthouse (mobile: a phone's screen on simulated slow 4G) for "/" and axe-core for the grid,
# the viewer and the ASCII page, on a copy of the example site, with the machine's Chromium
# (CHROME_PATH, else chromium on PATH). Lighthouse and axe-core are pinned in bench/lighthouse/;
# `npm ci --prefix bench/lighthouse` installs them. As root it runs in a private network
# namespace, so that port 8080 cannot clash. Prints the scores and writes Lighthouse's reports
# to OUT_DIR.
#   bench/lighthouse.sh [VITRINE_BINARY [OUT_DIR]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$root/build/vitrine}")
out=$(realpath -m "${2:-$root/build/lighthouse}")
mkdir -p "$out"
if [[ ! -x "$root/bench/lighthouse/node_modules/.bin/lighthouse" ]]; then
  echo "lighthouse.sh: run npm ci --prefix bench/lighthouse first" >&2
  exit 1
fi
export CHROME_PATH=${CHROME_PATH:-$(command -v chromium || command -v chromium-browser)}
if [[ $(id -u) -eq 0 && -z "${LIGHTHOUSE_INSIDE:-}" ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env LIGHTHOUSE_INSIDE=1 bash -c 'ip link set lo up && exec "$@"' bash "$0" "$binary" "$out"
fi
site=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; rm -rf "$site"' EXIT
cp -r "$root/example/." "$site"
(cd "$site" && exec "$binary" >/dev/null 2>&1) &
server=$!
for _ in $(seq 100); do curl -so /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
flags="--headless --disable-gpu --disable-background-networking --no-first-run"
[[ $(id -u) -eq 0 ]] && flags+=" --no-sandbox"
for run in 1 2 3; do
  "$root/bench/lighthouse/node_modules/.bin/lighthouse" http://127.0.0.1:8080/ --quiet \
    --only-categories=performance,accessibility,best-practices --chrome-flags="$flags" \
    --output=json --output-path="$out/lighthouse-$run.json"
  node -e 'const r = require(process.argv[1]); const c = r.categories, a = r.audits;
    console.log(`lighthouse /: performance ${Math.round(c.performance.score * 100)}, accessibility ${Math.round(c.accessibility.score * 100)}, ` +
      `best practices ${Math.round(c["best-practices"].score * 100)}; FCP ${a["first-contentful-paint"].displayValue}, LCP ${a["largest-contentful-paint"].displayValue}, ` +
      `TBT ${a["total-blocking-time"].displayValue}, CLS ${a["cumulative-layout-shift"].displayValue}`);' "$out/lighthouse-$run.json"
done
node "$root/bench/axe.mjs"
