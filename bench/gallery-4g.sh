#!/usr/bin/env bash
# The gallery's first screen and viewer on slow 4G in a phone's window (bench/gallery-4g.mjs);
# as root inside a private network namespace, so that port 8080 cannot clash.
#   bench/gallery-4g.sh [VITRINE_BINARY [RUNS]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/vitrine}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run=(node "$root/bench/gallery-4g.mjs" "$binary" "$root/example" "$work" "${2:-3}")
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && "$@"' bash "${run[@]}"
else
  "${run[@]}"
fi
