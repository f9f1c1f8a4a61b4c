#!/usr/bin/env bash
# The Debian package installed into a throwaway Debian 12 root, as apt installs it on a server:
# its files, the user made through sysusers.d, the unit enabled and verified by systemd-analyze,
# the next step said while there is no site, and the program run as that user over the example
# site it ships until vitrine-ready passes. The root is a container of the debian:12 image when
# podman has one (deploy/check-image.sh makes it), else made with debootstrap; it is removed at
# the end. Needs root; skips (exit 0, with a message) where the root cannot be made.
#   tests/deploy/package.sh build-deb/vitrine_VERSION_ARCH.deb
set -euo pipefail
[[ $# -eq 1 && -f $1 ]] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
skip() {
    echo "SKIPPED package install check: $*"
    exit 0
}
[[ $(id -u) -eq 0 ]] || skip "needs root (chroot, mounts, a network namespace)"
if [[ -z ${VITRINE_PACKAGE_NS:-} ]]; then
    # A mount namespace of its own: whatever is mounted into the root goes with it.
    VITRINE_PACKAGE_NS=1 exec unshare -m --propagation private bash "$0" "$@" || skip "cannot make a mount namespace"
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-package-XXXXXX")
container='' server='' ns=vpkg$$
cleanup() {
    local rc=$?
    [[ -z $server ]] || kill -KILL "$server" 2>/dev/null || true
    [[ -z ${r:-} ]] || umount -l "$r/proc" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    if [[ -n $container ]]; then
        podman umount "$container" >/dev/null 2>&1 || true
        podman rm -f "$container" >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
failures=()
check() { # what, then a command that must succeed
    local what=$1
    shift
    if "$@"; then echo "  ok   $what"; else echo "  FAIL $what"; failures+=("$what"); fi
}

t0=$(date +%s)
if command -v podman >/dev/null && podman image exists debian:12 2>/dev/null; then
    container=$(podman create debian:12 true)
    r=$(podman mount "$container")
    echo "== a root from the image debian:12 (container ${container:0:12})"
else
    command -v debootstrap >/dev/null || skip "neither podman's debian:12 nor debootstrap"
    mirror=$(sed -nE 's/^URIs: *([^ ]+).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
    mirror=${mirror:-http://deb.debian.org/debian}
    r=$tmp/root
    echo "== a root made with debootstrap --variant=minbase bookworm from $mirror"
    debootstrap --variant=minbase bookworm "$r" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
        { tail -5 "$tmp/debootstrap.log"; skip "debootstrap cannot make a root here"; }
fi
mount -t proc proc "$r/proc" || skip "cannot mount /proc in the root"
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
proxy=$(apt-config shell p Acquire::http::Proxy | sed -n "s/^p='\(.*\)'$/\1/p")
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
apt_opts=(-o DPkg::Lock::Timeout=300 ${proxy:+-o Acquire::http::Proxy="$proxy"})
in_root apt-get "${apt_opts[@]}" update >"$tmp/apt.log" 2>&1 || { tail -3 "$tmp/apt.log"; skip "apt-get update fails in the root"; }
cp "$deb" "$r/tmp/vitrine.deb"
echo "== apt-get install ./vitrine.deb"
if ! in_root apt-get "${apt_opts[@]}" install -y --no-install-recommends /tmp/vitrine.deb >"$tmp/install.log" 2>&1; then
    tail -20 "$tmp/install.log"
    echo "FAIL: the package does not install"
    exit 1
fi
echo "  installed in $(($(date +%s) - t0)) s with $(grep -Eo '[0-9]+ newly installed' "$tmp/install.log")"
check "the files: the program, its scripts, the unit, the user's sysusers.d file, the man pages, the example site" \
    bash -c 'cd "$0" && test -x usr/bin/vitrine -a -x usr/bin/vitrine-ready -a -x usr/bin/vitrine-rollout \
        -a -f lib/systemd/system/vitrine.service -a -f usr/lib/sysusers.d/vitrine.conf \
        -a -f usr/share/man/man1/vitrine.1.gz -a -f usr/share/vitrine/example/templates/images.html \
        -a -f usr/share/doc/vitrine/examples/nginx-vitrine.conf -a -f usr/share/doc/vitrine/copyright' "$r"
user=$(in_root getent passwd vitrine || true)
check "the system user, made through sysusers.d: $user" bash -c '[[ $0 == vitrine:x:*:*:*:*:/usr/sbin/nologin ]] && (( $(cut -d: -f3 <<<"$0") < 1000 ))' "$user"
check "the unit is enabled" test -L "$r/etc/systemd/system/multi-user.target.wants/vitrine.service"
check "without a site, the install says the next step" grep -q "no site in /srv/vitrine yet" "$tmp/install.log"
# Its man page is checked below; man itself is no dependency.
out=$(in_root systemd-analyze verify --man=no /lib/systemd/system/vitrine.service 2>&1) && rc=0 || rc=$?
check "systemd-analyze verify passes on the installed unit${out:+: $out}" test $rc -eq 0 -a -z "$out"
check "man vitrine has its sections" bash -c 'zcat "$0" | grep -q "^\.SH SIGNALS" && zcat "$0" | grep -q "^\.SH EXIT STATUS"' "$r/usr/share/man/man1/vitrine.1.gz"

echo "== the next step it gives: the example site linked in, the program run as the user vitrine"
ln -s /usr/share/vitrine/example "$r/srv/vitrine"
ip netns add "$ns" || skip "cannot make a network namespace here"
ip -n "$ns" link set lo up
ip netns exec "$ns" chroot --userspec=vitrine:vitrine "$r" /bin/sh -c 'cd /srv/vitrine && exec /usr/bin/vitrine' \
    >"$tmp/server.out" 2>"$tmp/server.err" &
server=$!
out=$(ip netns exec "$ns" chroot --userspec=vitrine:vitrine "$r" /usr/bin/vitrine-ready -v -w 10 2>&1) && rc=0 || rc=$?
sed 's/^/    /' <<<"$out"
check "vitrine-ready -w passes on the example site" test $rc -eq 0
kill -TERM "$server"
rc=0
wait "$server" || rc=$?
server=''
check "stops with status 0 on SIGTERM" test $rc -eq 0
check "standard output holds the start-up line alone" test "$(cat "$tmp/server.out")" = "Now running server!"

echo "== apt-get purge"
in_root apt-get "${apt_opts[@]}" purge -y vitrine >"$tmp/purge.log" 2>&1 && rc=0 || rc=$?
check "purged, the unit gone" test $rc -eq 0 -a ! -e "$r/lib/systemd/system/vitrine.service"

echo "package install check: ${#failures[@]} failed, $(($(date +%s) - t0)) s in all"
if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "PASS package install check"
