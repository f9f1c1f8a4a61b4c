#!/usr/bin/env bash
# Installs the Debian 12 packages (and the browser test's npm package) that are missing, and the
# example site's browser libraries; quiet when all are there. Usage: scripts/install-deps.sh
# [SET...], SET one of build, cluster, browser, site, fuzz, image, program, package (default: the
# first six, what the tests use)
#   build: compiler, CMake, Boost, the test and benchmark libraries and FUSE (the slow-disk tests)
#   cluster: nginx, python3 and curl for the cluster test; strace and systemd (for systemd-analyze,
#            not to run it) for the system call check of the unit's filter
#   browser: the site's libraries too, and Chromium, Node.js, playwright-core, exiftool (for the
#            camera photos) and heif-enc and heif-convert (libheif-examples, for the phone's
#            photos) for the browser test
#   site: Node.js, npm and zopfli, to copy the example site's pinned browser libraries (example/vendor/)
#         into example/static/lib/NAME/, each with its licence and where it comes from
#   fuzz: clang 14 and its runtime libraries for the libFuzzer targets
#   image: podman, debootstrap and what deploy/check-image.sh drives them with
#   program: what the program alone needs to build (the release preset), nothing for the tests
#   package: the program's set and debhelper, lintian and systemd (systemd-analyze verify) for
#            scripts/package.sh; debootstrap comes with the image set
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sets=("$@")
((${#sets[@]})) || sets=(build cluster browser site fuzz image)

packages=()
browser=0
site=0
for s in "${sets[@]}"; do
  case $s in
    build) packages+=(g++ cmake ninja-build libboost1.81-dev googletest libgtest-dev libbenchmark-dev
                      media-types iproute2 fuse3 libfuse3-dev pkg-config) ;;
    cluster) packages+=(nginx python3 curl strace systemd) ;;
    browser) packages+=(chromium nodejs npm zopfli libimage-exiftool-perl libheif-examples) browser=1 site=1 ;;
    site) packages+=(nodejs npm zopfli) site=1 ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    image) packages+=(podman debootstrap iproute2 curl python3) ;;
    program) packages+=(g++ cmake ninja-build media-types) ;;
    package) packages+=(g++ cmake debhelper dpkg-dev lintian systemd) ;;
    *) echo "install-deps.sh: unknown set '$s' (build, cluster, browser, site, fuzz, image, program, package)" >&2; exit 2 ;;
  esac
done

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

# Runs a command with its output kept in a log, shown only when the command fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps.sh: failed: $*" >&2
    exit 1
  fi
}

if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  # Packaged servers (nginx, for the cluster test) must not start as services while installed.
  policy=/usr/sbin/policy-rc.d
  added_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod +x "$policy"
    added_policy=1
  fi
  quietly "${sudo[@]}" apt-get update
  quietly "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
  ((added_policy)) && "${sudo[@]}" rm -f "$policy"
  echo "install-deps.sh: apt installed ${missing[*]} ($(grep -Eo '[0-9]+ newly installed' "$log" || echo 'none new'))" >&2
fi

# The browser test drives Chromium through playwright-core, pinned by tests/browser/package-lock.json.
if ((browser)) && [[ ! -d "$root/tests/browser/node_modules/playwright-core" ]]; then
  quietly npm ci --no-audit --no-fund --prefix "$root/tests/browser"
  echo "install-deps.sh: npm ci in tests/browser: $(grep -E '^added ' "$log" | tail -1)" >&2
fi

# The example site's browser libraries, pinned by example/vendor/package-lock.json. A page loads
# them from static/lib/NAME/ only when it needs them; each folder holds the package's licence
# (LICENSE.txt) and a line naming where it came from (SOURCE.txt). Listed as NAME, then the
# package's files the pages use, each as PATH or PATH:AS (the name it is copied under).
site_libraries=(
  # The gallery's folder download.
  "client-zip index.js"
  # libheif compiled to WebAssembly, the gallery's HEIC decoder; libheif's own notice and its
  # codecs' come beside the package's LGPL-3.0.
  "libheif-js libheif-wasm/libheif.js libheif-wasm/libheif.wasm libheif-wasm/LICENSE:LICENSE.libheif.txt"
)
if ((site)); then
  vendor="$root/example/vendor"
  for library in "${site_libraries[@]}"; do
    read -r name files <<<"$library"
    version=$(sed -n "/\"node_modules\/$name\"/,/}/s/.*\"version\": \"\(.*\)\".*/\1/p" "$vendor/package-lock.json")
    to="$root/example/static/lib/$name"
    source_line="$name $version, from npm (https://www.npmjs.com/package/$name/v/$version), pinned by example/vendor/package-lock.json"
    [[ -f "$to/SOURCE.txt" && "$(cat "$to/SOURCE.txt")" == "$source_line" ]] && continue
    if [[ "$(sed -n 's/.*"version": "\(.*\)".*/\1/p' "$vendor/node_modules/$name/package.json" 2>/dev/null | head -1)" != "$version" ]]; then
      quietly npm ci --no-audit --no-fund --prefix "$vendor"
    fi
    from="$vendor/node_modules/$name"
    rm -rf "$to"
    mkdir -p "$to"
    for f in $files; do cp "$from/${f%%:*}" "$to/$(basename "${f#*:}")"; done
    cp "$(ls "$from"/LICENSE* "$from"/LICENCE* 2>/dev/null | head -1)" "$to/LICENSE.txt"
    echo "$source_line" >"$to/SOURCE.txt"
    echo "install-deps.sh: example/static/lib/$name: $name $version" >&2
  done
  # The HEIC decoder goes out gzip-compressed (a third of its size; the server compresses
  # nothing), the page decompressing it; the plain copies stay for browsers that cannot.
  # zopfli writes gzip some 5 % smaller than gzip -9.
  for f in libheif-js/libheif.wasm libheif-js/libheif.js; do
    from="$root/example/static/lib/$f"
    [[ -f "$from.gz" && "$from.gz" -nt "$from" ]] && continue
    if command -v zopfli >/dev/null; then zopfli -c "$from" >"$from.gz"; else gzip -9 -n -c "$from" >"$from.gz"; fi
    echo "install-deps.sh: example/static/lib/$f.gz: $(stat -c %s "$from.gz") bytes" >&2
  done
fi
