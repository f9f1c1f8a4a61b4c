#!/usr/bin/env bash
# Runs the browser test of the example site. As root it runs inside a private network namespace,
# so that the server's fixed port 8080 cannot clash with anything else on the machine.
#   run.sh VITRINE_BINARY EXAMPLE_DIR SCREENSHOT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ $# -ne 3 ]]; then
  echo "usage: $0 VITRINE_BINARY EXAMPLE_DIR SCREENSHOT_DIR" >&2
  exit 2
fi
if [[ ! -d "$here/node_modules/playwright-core" ]]; then
  echo "FAIL browser.example_site: playwright-core is missing; run scripts/install-deps.sh" \
       "(or npm ci --prefix tests/browser)" >&2
  exit 1
fi
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec node "$@"' bash "$here/site.test.mjs" "$@"
fi
exec node "$here/site.test.mjs" "$@"
