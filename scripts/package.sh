#!/usr/bin/env bash
# Builds the Debian package from the tree as it is (committed or not, ignored files left out) in
# a folder of its own, checks it with lintian, and puts the .deb into build-deb/.
#   scripts/package.sh
# Fails when the package does not build or lintian finds an error; its warnings are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" package
version=$("$root/scripts/check-version.sh")
debian_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
out=$root/build-deb
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# dpkg-buildpackage writes beside the source folder: both in the temporary folder.
src=$tmp/vitrine-$version
mkdir "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar -c --null -T - -f -) | tar -x -C "$src"
else # an unpacked tarball: everything but what builds and installs leave
    tar -C "$root" -c --exclude='./build*' --exclude='./tests/browser/node_modules' . | tar -x -C "$src"
fi
t0=$(date +%s)
(cd "$src" && DEB_BUILD_OPTIONS="parallel=4 ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc >"$tmp/build.log" 2>&1) ||
    { tail -30 "$tmp/build.log"; echo "package.sh: the package does not build" >&2; exit 1; }
changes=$(ls "$tmp"/vitrine_"$debian_version"_*.changes)
echo "package.sh: built in $(($(date +%s) - t0)) s: $(cd "$tmp" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
rc=0
lintian --fail-on error --display-info "$changes" || rc=$?
((rc == 0)) || { echo "package.sh: lintian found errors" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
cp "$tmp"/*.deb "$out/"
echo "package.sh: $(ls "$out"/vitrine_"$debian_version"_*.deb)"
