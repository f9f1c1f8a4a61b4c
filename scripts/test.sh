#!/usr/bin/env bash
# Installs what is missing, builds a preset and runs its tests. Usage: scripts/test.sh [preset]
# default: unit, in-process server, binary and browser tests in build/; sanitize: the same but the
# browser test, in Debug under AddressSanitizer and UBSan, in build-sanitize/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
build=$root/build-$preset  # the binary folders of CMakePresets.json
[[ $preset != default ]] || build=$root/build

if [[ $preset == default ]]; then
  "$root/scripts/install-deps.sh" build cluster browser site
else
  "$root/scripts/install-deps.sh" build cluster site
fi
"$root/scripts/build.sh" "$preset"

# Root reads what a file's mode forbids only through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH;
# without them in the bounding set the tests of refused permissions run instead of skipping.
# Elsewhere (no CAP_SETPCAP to drop them) the tests run as they are.
drop=(setpriv --bounding-set=-dac_override,-dac_read_search)
"${drop[@]}" true 2>/dev/null || drop=()

jobs=$(nproc)
((jobs <= 8)) || jobs=8
console=$(mktemp)
trap 'rm -f "$console"' EXIT
status=0
(cd "$root" && "${drop[@]}" ctest --preset "$preset" -j "$jobs") | tee "$console" || status=$?

# ctest names the tests it skipped but not why. The reason is in its log: gtest's message after
# "Skipped", or else the last line a test printed.
awk '
  FNR == NR { if (sub(/ \(Skipped\)$/, "")) { sub(/^[ \t]*[0-9]+ - /, ""); skipped[$0] = 1 } next }
  /^[0-9]+\/[0-9]+ Test: / { name = $3; out = 0; next }
  /^Output:$/ { out = 1; grab = 0; reason = ""; last = ""; next }
  !out || /^-+$/ { next }
  /^<end of output>$/ {
    out = 0
    if (name in skipped) print "skipped " name ": " (reason != "" ? reason : last != "" ? last : "(no reason given)")
    next
  }
  grab && /^\[  SKIPPED \]/ { grab = 0 }
  grab && NF { reason = reason (reason == "" ? "" : " ") $0 }
  /: Skipped$/ { grab = 1 }
  NF { last = $0 }
' "$console" "$build/Testing/Temporary/LastTest.log" >&2 || true
exit $status
