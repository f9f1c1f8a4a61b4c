#!/usr/bin/env bash
# Builds deploy/Containerfile with podman and checks instances started from the image's file
# system. The base images (debian:12, debian:12-slim) are made here with debootstrap from this
# machine's apt mirror and kept for the next run; nothing is pulled from a registry. The program
# is not run by a container runtime (which may not be allowed to run here) but as the runtime
# would: the image's file system read-only, the site bind-mounted read-only at its volume, the
# image's user, working directory and entrypoint, a private network namespace.
# Skips (exit 0, with a message) when not root or when podman or debootstrap cannot work on this
# machine; fails when the image does not build or answers wrongly. Its images are named after
# this run (localhost/vitrine:check-PID and the like), so that runs at once do not meet; at the
# end, passed or not, it removes those and nothing else: the base images are shared, made once
# and left for every later run (podman rmi debian:12 debian:12-slim drops them). --keep leaves
# this run's images too, their layers the next run's cache.
#   deploy/check-image.sh [--keep]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
image=localhost/vitrine:check-$$
keep=0
case ${1:-} in
    --keep) keep=1 ;;
    '') ;;
    *) echo "usage: deploy/check-image.sh [--keep]" >&2; exit 2 ;;
esac
made=()  # images this run named, removed at the end unless kept
skip() {
    echo "SKIPPED image check: $*"
    exit 0
}
fail() {
    echo "FAIL image check: $*"
    exit 1
}
[[ $(id -u) -eq 0 ]] || skip "needs root (podman build, mounts, network namespaces)"
"$root/scripts/install-deps.sh" image || skip "could not install podman and debootstrap"
podman info >/dev/null 2>&1 || skip "podman does not work here: $(podman info 2>&1 | tail -1)"
started=$(date +%s)
version=$("$root/scripts/check-version.sh")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-image-XXXXXX")
chmod 755 "$tmp"
ns=vimg$$
container='' mounted='' server=''
cleanup() {
    local rc=$?
    trap - EXIT
    [[ -z $server ]] || kill -KILL "$server" 2>/dev/null || true
    mountpoint -q "$tmp/root${workdir:-/srv/vitrine}" 2>/dev/null && umount -l "$tmp/root${workdir:-/srv/vitrine}"
    mountpoint -q "$tmp/root" 2>/dev/null && umount -l "$tmp/root"
    ip netns del "$ns" 2>/dev/null || true
    [[ -z $mounted ]] || podman umount "$container" >/dev/null 2>&1 || true
    [[ -z $container ]] || podman rm -f "$container" >/dev/null 2>&1 || true
    rm -rf "$tmp"
    if ((${#made[@]})); then
        if ((keep)); then
            echo "  kept for the next run (--keep): ${made[*]}"
        else
            # Each with the layers below it that nothing else uses; the build stage is named
            # too, so that none of its layers is left unnamed.
            podman rmi -f "${made[@]}" >/dev/null 2>&1 || true
            echo "  removed what this run made: ${made[*]} (--keep leaves them)"
        fi
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the base images, from the Debian mirror apt uses here.
mirror() {
    python3 - /etc/apt/sources.list /etc/apt/sources.list.d/* <<'EOF'
import re, sys
for path in sys.argv[1:]:
    try:
        text = open(path).read()
    except OSError:
        continue
    if path.endswith(".list"):
        for line in text.splitlines():
            m = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+bookworm\s+.*\bmain\b", line)
            if m:
                print(m.group(1)); sys.exit(0)
    elif path.endswith(".sources"):
        for para in re.split(r"\n\s*\n", text):
            f = {}
            for line in para.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    k, v = line.split(":", 1)
                    f[k.strip().lower()] = v.split()
            if (f.get("enabled", ["yes"])[0] != "no" and "deb" in f.get("types", [])
                    and "bookworm" in f.get("suites", []) and "main" in f.get("components", [])):
                print(f["uris"][0]); sys.exit(0)
sys.exit(1)
EOF
}
if podman image exists debian:12 && podman image exists debian:12-slim; then
    echo "== base images debian:12 and debian:12-slim: already here"
else
    url=$(mirror) || skip "no Debian 12 (bookworm) mirror in /etc/apt/sources.list*"
    # debootstrap fetches with wget, which does not read apt's proxy setting.
    if [[ -z ${http_proxy:-} ]]; then
        eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
        [[ -z ${http_proxy:-} ]] || export http_proxy
    fi
    echo "== base image: debootstrap --variant=minbase bookworm from $url"
    t0=$(date +%s)
    debootstrap --variant=minbase bookworm "$tmp/base" "$url" >"$tmp/debootstrap.log" 2>&1 ||
        { tail -5 "$tmp/debootstrap.log"; skip "debootstrap cannot make a base system here"; }
    # As in Debian's own images: no package lists or caches; a recipe must run apt-get update.
    rm -rf "$tmp/base"/var/lib/apt/lists/* "$tmp/base"/var/cache/apt/*.bin \
        "$tmp/base"/var/cache/apt/archives/*.deb
    tar -C "$tmp/base" -c . | podman import - debian:12 >/dev/null 2>"$tmp/import.log" ||
        skip "podman cannot import an image here"
    podman tag debian:12 debian:12-slim
    rm -rf "$tmp/base"
    echo "  made in $(($(date +%s) - t0)) s (kept for later runs)"
fi

# Whether podman can build at all here, apart from the recipe.
printf 'FROM debian:12-slim\nRUN true\n' >"$tmp/Probe"
made+=("$image-probe")
podman build --isolation=chroot --pull=never --layers=false -q -f "$tmp/Probe" -t "$image-probe" "$tmp" \
    >"$tmp/probe.log" 2>&1 || { tail -5 "$tmp/probe.log"; skip "podman cannot build with chroot isolation here"; }

# --- the image. Docker format: the OCI format has no HEALTHCHECK. Without --keep no layer is
# kept (--layers=false), so that even a failed build leaves nothing unnamed behind; with it,
# the build stage is named too and the layers stay, the next run's cache.
echo "== podman build -f deploy/Containerfile"
t0=$(date +%s)
targets=("")
layers=--layers=false
if ((keep)); then targets=(build "") layers=--layers=true; fi
for target in "${targets[@]}"; do
    made+=("$image${target:+-$target}")
    podman build --isolation=chroot --pull=never --format docker "$layers" -f "$root/deploy/Containerfile" \
        --build-arg VITRINE_VERSION="$version" \
        ${target:+--target "$target"} -t "$image${target:+-$target}" "$root" >>"$tmp/build.log" 2>&1 ||
        { grep -E 'error|FAILED' "$tmp/build.log" | head -20; tail -5 "$tmp/build.log"; fail "the image does not build"; }
done
size() { podman image inspect --format '{{.Size}}' "$1" | awk '{ printf "%.0f MB", $1 / 1e6 }'; }
echo "  built in $(($(date +%s) - t0)) s: $(size "$image") (the base debian:12-slim: $(size debian:12-slim))"
# What the build can see of the repository: .containerignore keeps it to the sources.
printf 'FROM debian:12-slim\nCOPY . /context\nRUN cd /context && find . -type f | sort\n' >"$tmp/Context"
made+=("$image-context")
podman build --isolation=chroot --pull=never --layers=false -f "$tmp/Context" -t "$image-context" "$root" >"$tmp/context.log" 2>&1 ||
    { tail -5 "$tmp/context.log"; fail "the build context cannot be listed"; }
seen=$(sed -n 's|^\./||p' "$tmp/context.log")

config=$(podman image inspect "$image")
field() { python3 -c 'import json, sys; d = json.loads(sys.argv[1])[0]; print(eval(sys.argv[2]))' "$config" "$1"; }
user=$(field 'd["Config"].get("User", "")')
workdir=$(field 'd["Config"].get("WorkingDir", "")')
entrypoint=$(field '" ".join(d["Config"].get("Entrypoint") or [])')
path_env=$(field '[e for e in d["Config"].get("Env", []) if e.startswith("PATH=")][0][5:]')
health=$(field '" ".join((d.get("Healthcheck") or d["Config"].get("Healthcheck") or {}).get("Test", []))')
stopsignal=$(field 'd["Config"].get("StopSignal", "")')
labels=$(field '" ".join("%s=%s" % kv for kv in sorted((d["Config"].get("Labels") or {}).items()) if kv[0].startswith("org.opencontainers.image."))')

failures=()
check() { # what, then a command that must succeed
    local what=$1
    shift
    if "$@"; then echo "  ok   $what"; else echo "  FAIL $what"; failures+=("$what"); fi
}
echo "== the image's configuration"
check "the build context holds only CMakeLists.txt, src/ and deploy/vitrine-ready ($(wc -l <<<"$seen") files)" \
    bash -c '! grep -Ev "^(CMakeLists\.txt|src/.*|deploy/vitrine-ready)$" <<<"$0" && grep -qx CMakeLists.txt <<<"$0"' "$seen"
check "user is numeric and not root: '$user'" bash -c '[[ $0 =~ ^[0-9]+(:[0-9]+)?$ && ${0%%:*} != 0 ]]' "$user"
check "working directory /srv/vitrine: '$workdir'" test "$workdir" = /srv/vitrine
check "stop signal SIGTERM: '$stopsignal'" test "$stopsignal" = SIGTERM
check "health check runs vitrine-ready: '$health'" bash -c '[[ $0 == *vitrine-ready* ]]' "$health"
check "labels: $labels" bash -c '[[ " $0 " == *" org.opencontainers.image.version=$1 "* && $0 == *org.opencontainers.image.licenses=MIT* ]]' "$labels" "$version"
check "a .dockerignore the same as .containerignore" cmp -s "$root/.dockerignore" "$root/.containerignore"
[[ $user =~ ^[0-9]+(:[0-9]+)?$ ]] || fail "cannot start the image's user '$user' without its uid and gid"
[[ $user == *:* ]] || user=$user:$user

container=$(podman create "$image")
rootfs=$(podman mount "$container")
mounted=1
check "the program, the readiness check and /etc/mime.types are in the image" \
    test -x "$rootfs${entrypoint%% *}" -a -x "$rootfs/usr/local/bin/vitrine-ready" -a -s "$rootfs/etc/mime.types"
check "the volume's mount point exists" test -d "$rootfs$workdir"
client=perl
[[ ! -e $rootfs/usr/bin/curl ]] || client=curl
echo "  the readiness check will use $client (the image's own)"

# The image read-only, as with a read-only root file system.
mkdir "$tmp/root"
mount --bind "$rootfs" "$tmp/root" && mount -o remount,bind,ro "$tmp/root" ||
    skip "cannot bind-mount the image's file system here"
ip netns add "$ns" || skip "cannot make a network namespace here"
ip -n "$ns" link set lo up

# Runs a command of the image as its user, in the image's root, in the private network.
as_image() {
    ip netns exec "$ns" env -i "PATH=$path_env" "$(command -v chroot)" --userspec="$user" "$tmp/root" "$@"
}
start() { # site folder
    [[ -d $tmp/root$workdir ]] || fail "no $workdir in the image to mount the site on"
    mount --bind "$1" "$tmp/root$workdir"
    mount -o remount,bind,ro "$tmp/root$workdir"
    # The shell is the image's; it sets the image's working directory and becomes the program.
    # ip netns exec, env, chroot and the shell each become the next, so $! is the program's PID.
    # shellcheck disable=SC2086
    ip netns exec "$ns" env -i "PATH=$path_env" "$(command -v chroot)" --userspec="$user" "$tmp/root" \
        /bin/sh -c 'cd "$0" && exec "$@"' "$workdir" $entrypoint >>"$tmp/server.log" 2>&1 &
    server=$!
    for _ in $(seq 50); do
        ip netns exec "$ns" curl -s -o /dev/null http://127.0.0.1:8080/files && return 0
        kill -0 "$server" 2>/dev/null || { cat "$tmp/server.log"; fail "the program exited at start"; }
        sleep 0.1
    done
    fail "the program did not answer within 5 s"
}
stop() {
    local rc=0 t0
    t0=$(date +%s%N)
    kill -TERM "$server"
    wait "$server" || rc=$?
    server=
    umount "$tmp/root$workdir"
    echo "  stopped by SIGTERM: exit status $rc after $((($(date +%s%N) - t0) / 1000000)) ms"
    [[ $rc -eq 0 ]] || failures+=("exit status $rc after SIGTERM")
}
get() { # path, then curl options; prints the body to $tmp/body, the status and type
    ip netns exec "$ns" curl -s -o "$tmp/body" -w '%{http_code} %{content_type}' "${@:2}" "http://127.0.0.1:8080$1"
}
answers() { # path, expected "status type" prefix
    local got
    got=$(get "$1")
    check "GET $1: $got" bash -c '[[ $0 == "$1"* ]]' "$got" "$2"
}

# --- the example site, readable by the image's user as it must be.
site=$tmp/site
mkdir "$site"
cp -r "$root/example/templates" "$root/example/static" "$site/"
chmod -R a+rX "$site"
echo "== the example site"
start "$site"
status=$(awk '/^(Uid|Gid|Groups|CapEff):/ { $1 = $1; printf "%s; ", $0 }' "/proc/$server/status")
u=${user%%:*} g=${user##*:}
want="Uid: $u $u $u $u; Gid: $g $g $g $g; Groups:( $g)?; CapEff: 0000000000000000; "
check "runs as the image's user, no capabilities: $status" bash -c '[[ $0 =~ ^$1$ ]]' "$status" "$want"
out=$(as_image /usr/local/bin/vitrine-ready -v 2>&1) && rc=0 || rc=$?
sed 's/^/    /' <<<"$out"
check "the readiness check inside the image passes" test $rc -eq 0
check "  ... using $client" bash -c '[[ $0 == *"($1)"* ]]' "$out" "$client"
answers /files "200 application/json"
check "the catalogue lists the example's images, spicy images and ASCII art" python3 - "$tmp/body" "$site" <<'EOF'
import json, os, sys
d = json.load(open(sys.argv[1]))
def names(folder):
    return sorted("static/%s/%s" % (folder, n) for n in os.listdir(os.path.join(sys.argv[2], "static", folder)))
ok = (sorted(d["ImageNames"]) == names("images") and sorted(d["SpicyImageNames"]) == names("spicy")
      and sorted(a["Name"] for a in d["AsciiFiles"]) == names("ascii_art"))
sys.exit(0 if ok else 1)
EOF
answers / "200 text/html"
check "  ... a whole page, no template text left" \
    bash -c 'grep -qi "<html" "$0" && grep -qi "</html>" "$0" && ! grep -q "{%" "$0"' "$tmp/body"
answers /ascii "200 text/html"
answers "/static/images/sun%20set%20%232.png" "200 image/png"
check "  ... the file's bytes" cmp -s "$tmp/body" "$site/static/images/sun set #2.png"
answers "/static/images/no-such.png" "404"
stop

# --- a site the readiness check must refuse: a template including one that does not exist.
broken=$tmp/broken
cp -r "$site" "$broken"
printf '{%% extends "base.html" %%}{%% block title %%}{%% include "missing.html" %%}{%% endblock %%}\n' \
    >"$broken/templates/images.html"
echo "== a site with a broken template"
start "$broken"
answers /files "200 application/json"
answers / "500"
out=$(as_image /usr/local/bin/vitrine-ready 2>&1) && rc=0 || rc=$?
sed 's/^/    /' <<<"$out"
check "the readiness check fails (status 1): $rc" test $rc -eq 1
stop

# --- a site the image's user cannot read.
chmod 700 "$site/static"
echo "== a site whose static/ the image's user cannot read"
start "$site"
out=$(as_image /usr/local/bin/vitrine-ready 2>&1) && rc=0 || rc=$?
sed 's/^/    /' <<<"$out"
check "the readiness check fails (status 1): $rc" test $rc -eq 1
stop

echo "image check: $((${#failures[@]})) failed, $(($(date +%s) - started)) s in all"
if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "PASS image check"
