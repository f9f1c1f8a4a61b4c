#!/usr/bin/env bash
# The version is set once, by project(VERSION) in CMakeLists.txt. Prints it, or fails when
# debian/changelog's newest entry (before its Debian revision) or CHANGELOG.md's newest heading says another one.
#   scripts/check-version.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -nE 's/^project\(vitrine VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "check-version.sh: no project(vitrine VERSION ...) in CMakeLists.txt" >&2; exit 1; }
# The package's version is the program's and a Debian revision: 1.0.0-1.
debian=$(sed -nE '1s/^vitrine \(([^)-]*)-[^)]*\).*/\1/p' "$root/debian/changelog")
changes=$(sed -nE 's/^## ([0-9][^ ]*).*/\1/p' "$root/CHANGELOG.md" | head -1)
status=0
if [[ $debian != "$version" ]]; then
    echo "check-version.sh: debian/changelog's newest entry is ${debian:-missing}, CMakeLists.txt says $version (add an entry: dch -v $version-1)" >&2
    status=1
fi
if [[ $changes != "$version" ]]; then
    echo "check-version.sh: CHANGELOG.md's newest heading is ${changes:-missing}, CMakeLists.txt says $version" >&2
    status=1
fi
((status == 0)) && echo "$version"
exit $status
