#!/usr/bin/env bash
# The system calls the server makes, recorded with strace -f across a run of the in-process server
# tests and of the binary serving the example site, must all be in the set that
# deploy/vitrine.service allows (SystemCallFilter=@system-service, as systemd-analyze lists it,
# and the calls it names besides).
# The test clients' own calls are counted too: a superset proves the same. The slowest server
# tests are left out to keep it short (below).
# Exits 77 (skipped) when strace or systemd-analyze is missing, tracing is not allowed here, or
# the build is a sanitizer's (its runtime makes calls of its own, and LeakSanitizer cannot run
# under a tracer).
#   syscalls.sh SERVER_TESTS VITRINE_BINARY EXAMPLE_SITE [SANITIZERS]
set -euo pipefail
if [[ $# -lt 3 || $# -gt 4 ]]; then
    echo "usage: $0 SERVER_TESTS VITRINE_BINARY EXAMPLE_SITE [SANITIZERS]" >&2
    exit 2
fi
server_tests=$(realpath "$1") bin=$(realpath "$2") site=$(realpath "$3")
skip() {
    echo "SKIPPED system call check: $*"
    exit 77
}
[[ -z ${4:-} ]] || skip "built with sanitizers ($4): their runtime's calls are not the server's; the default build checks"
command -v strace >/dev/null || skip "strace is not installed (scripts/install-deps.sh cluster installs it)"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (package systemd)"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here (ptrace not permitted)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-syscalls-XXXXXX")
server=''
cleanup() {
    local rc=$?
    trap - EXIT
    [[ -z $server ]] || kill -KILL "$server" 2>/dev/null || true
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT

# The calls of a group, its nested groups expanded.
expand() {
    systemd-analyze syscall-filter "$1" | awk 'NR > 1 && NF == 1 && $1 !~ /^#/ { print $1 }' |
        while read -r name; do
            if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi
        done
}
unit=$(dirname "$0")/../../deploy/vitrine.service
# The group, and the calls the unit allows by name besides it.
{
    expand @system-service
    awk -F= '$1 == "SystemCallFilter" { n = split($2, w, " "); for (i = 1; i <= n; i++) if (w[i] !~ /^[@~]/) print w[i] }' "$unit"
} | sort -u >"$tmp/allowed"
[[ -s $tmp/allowed ]] || skip "systemd-analyze lists no calls for @system-service"

# The names in strace -c tables.
names() { awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" { print $NF }' "$@"; }

# Left out: those that wait for time limits, and those that repeat, many thousand times over
# under the tracer's cost per call, paths that the others take too.
slow='Server.AGracefulStopAnswersPipelinedRequestsAlreadySent:TimeLimits.*:Hostile.SlowClientsDoNotDelayOthers'
slow+=':Hostile.OneClientPinsLittleMemory:Interleaving.SweepOfSeeds:Hostile.AStalledRangeAnswerKeepsItsBytes*'
slow+=':StaticRoute.BigDownloadAndVanishingClients:Hostile.IdleConnectionsCostLittleMemory'
# The slow-disk tests mount a FUSE file system of their own (mount, umount2: the test's calls, not
# the server's); the server's paths through the disk pool run in the interleaving check through it.
slow+=':SlowDisk.*'
t0=$(date +%s)
if ! strace -f -qq -c -o "$tmp/in-process" "$server_tests" --gtest_brief=1 --gtest_filter="-$slow" \
    >"$tmp/server-tests.log" 2>&1; then
    # Their own failures are the server tests' to report; the trace is still what ran.
    echo "note: some server tests failed under strace:"
    grep -E '^\[  FAILED' "$tmp/server-tests.log" | head -5 || true
fi
echo "server tests traced in $(($(date +%s) - t0)) s: $(names "$tmp/in-process" | sort -u | wc -l) distinct calls"

# The binary itself: start-up, the routes, a reload, a forced stop. In a private network namespace when
# root (port 8080 is fixed), else on this host's port 8080 if it is free.
run_binary() {
    cd "$site"
    strace -f -qq -c -o "$tmp/binary" "$bin" >"$tmp/binary.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
        sleep 0.05
    done
    local request
    for request in "GET /" "GET /ascii" "GET /files" "GET /static/" "HEAD /static/images/" "GET /static/nothing" \
        "GET /static" "GET /static/images/sun%20set%20%232.png"; do
        exec 3<>/dev/tcp/127.0.0.1/8080
        printf '%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$request" >&3
        cat <&3 >/dev/null
        exec 3<&-
    done
    exec 3<>/dev/tcp/127.0.0.1/8080
    printf 'GET /static/images/sun%%20set%%20%%232.png HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9,20-29\r\n\r\n' >&3
    printf 'GET /files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
    cat <&3 >/dev/null
    exec 3<&-
    # The process strace started is the server: a reload, a signal it ignores, then a stop forced
    # while a request's body is still being read.
    local pid
    pid=$(ps -o pid= --ppid "$server" | head -1)
    kill -HUP "$pid"
    kill -USR1 "$pid"
    exec 4<>/dev/tcp/127.0.0.1/8080
    printf 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc' >&4
    sleep 0.5
    kill -TERM "$pid"
    sleep 0.2
    kill -TERM "$pid"
    wait "$server" || echo "note: the server ended with status $? under strace"
    exec 4<&-
    server=''
}
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
    export -f run_binary
    export tmp bin site
    unshare -n bash -c 'set -euo pipefail; trap "[[ -z \$server ]] || kill -KILL \$server 2>/dev/null" EXIT
        ip link set lo up; run_binary'
elif ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    run_binary
else
    skip "port 8080 is taken and no network namespace can be made"
fi
echo "binary traced: $(names "$tmp/binary" | sort -u | wc -l) distinct calls"

names "$tmp/in-process" "$tmp/binary" | sort -u >"$tmp/made"
outside=$(comm -23 "$tmp/made" "$tmp/allowed")
echo "calls made: $(wc -l <"$tmp/made"), all of them among the $(wc -l <"$tmp/allowed") of @system-service" \
    "unless listed below"
if [[ -n $outside ]]; then
    echo "FAIL: calls outside @system-service (deploy/vitrine.service would refuse them with EPERM):"
    sed 's/^/  /' <<<"$outside"
    exit 1
fi
echo "PASS system call check"
