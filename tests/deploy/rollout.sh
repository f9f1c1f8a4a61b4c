#!/usr/bin/env bash
# deploy/vitrine-rollout against a real nginx master (in a private network namespace) whose
# upstream instances are never reached: the restart and readiness commands are stand-ins. What
# must make it stop before it touches anything, a --conf that is a symbolic link (as Debian's
# sites-enabled/ holds them), and a rollout cut off by SIGHUP half-way.
# Needs root for the namespace and nginx; exits 77 (skipped) otherwise.
#   rollout.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rollout=$root/deploy/vitrine-rollout
skip() {
    echo "SKIPPED rollout test: $*"
    exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root (a network namespace for nginx)"
command -v nginx >/dev/null || skip "nginx is not installed (scripts/install-deps.sh cluster)"
if [[ -z ${VITRINE_ROLLOUT_NS:-} ]]; then
    VITRINE_ROLLOUT_NS=1 exec unshare -n bash "$0" "$@" || skip "cannot make a network namespace"
fi
ip link set lo up

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-rollout-XXXXXX")
nginx_pid=''
cleanup() {
    [[ -z $nginx_pid ]] || { kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; } || true
    rm -rf "$tmp"
}
trap cleanup EXIT
failures=()
check() { # what, then a command that must succeed
    local what=$1
    shift
    if "$@"; then echo "  ok   $what"; else echo "  FAIL $what"; failures+=("$what"); fi
}

# Debian's layout: the file in sites-available/, a symbolic link to it in sites-enabled/.
mkdir -p "$tmp/sites-available" "$tmp/sites-enabled" "$tmp/logs"
site=$tmp/sites-available/vitrine
sed -e 's|/var/log/nginx/|'"$tmp"'/logs/|' "$root/deploy/nginx-vitrine.conf" >"$site"
ln -s ../sites-available/vitrine "$tmp/sites-enabled/vitrine"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 64; }
http {
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    include $tmp/sites-enabled/*;
}
CONF
ngx="nginx -p $tmp -e $tmp/logs/error.log -c $tmp/nginx.conf"
$ngx -t -q || { echo "FAIL: nginx refuses the test's configuration"; exit 1; }
$ngx >"$tmp/logs/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 50); do [[ -s $tmp/nginx.pid ]] && break; sleep 0.1; done
[[ -s $tmp/nginx.pid ]] || { echo "FAIL: nginx did not start"; exit 1; }
addresses=(192.0.2.11:8080 192.0.2.12:8080)

run_rollout() { # conf, restart command, then addresses; stderr into $tmp/err, status in $rc
    local conf=$1 restart=$2
    shift 2
    rc=0
    "$rollout" --conf "$conf" --nginx "$ngx" --pid "$tmp/nginx.pid" --ready true --ready-time 1 \
        --drain-time 10 --restart "$restart" "$@" 2>"$tmp/err" || rc=$?
}
marks() { grep -c 'down; # vitrine-rollout' "$site" || true; }

echo "== it stops before it changes anything or restarts an instance"
cp "$site" "$tmp/not-included.conf"
marked=$tmp/marked.conf
sed 's/\(server 192\.0\.2\.12:8080[^;]*\);/\1 down; # vitrine-rollout/' "$site" >"$marked"
# why, --conf, address, what standard error must say
while IFS='|' read -r why conf address said; do
    before=$(sha256sum <"$conf")
    rm -f "$tmp/restarted"
    run_rollout "$conf" "touch $tmp/restarted" "$address"
    check "$why: exit 1, nothing restarted, the file unchanged" \
        test $rc -eq 1 -a ! -e "$tmp/restarted" -a "$before" = "$(sha256sum <"$conf")"
    check "  ... says: $said" grep -qF "$said" "$tmp/err"
done <<ROWS
a --conf nginx does not read|$tmp/not-included.conf|${addresses[0]}|nginx does not read $tmp/not-included.conf
an address with no server line|$site|192.0.2.99:8080|no single server line for 192.0.2.99:8080
ROWS
# A file holding an earlier run's mark, linked in where nginx reads it.
ln -sf "$marked" "$tmp/sites-enabled/vitrine"
before=$(sha256sum <"$marked")
run_rollout "$tmp/sites-enabled/vitrine" "touch $tmp/restarted" "${addresses[0]}"
check "the mark of an earlier run in the file: exit 1, nothing restarted, the file unchanged" \
    test $rc -eq 1 -a ! -e "$tmp/restarted" -a "$before" = "$(sha256sum <"$marked")"
check "  ... says: holds the mark an earlier run left" grep -qF "holds the mark an earlier run left" "$tmp/err"
ln -sfn ../sites-available/vitrine "$tmp/sites-enabled/vitrine"

echo "== a --conf that is a symbolic link"
# The stand-in restart notes each instance with whether nginx then had it marked down.
restart="if $ngx -T 2>/dev/null | grep -qE \"server \$1 .* down; # vitrine-rollout\"; then echo \"\$1 down\"; else echo \"\$1 up\"; fi >>$tmp/restarted"
rm -f "$tmp/restarted"
run_rollout "$tmp/sites-enabled/vitrine" "$restart" "${addresses[@]}"
sed 's/^/    /' "$tmp/err"
check "exit 0" test $rc -eq 0
check "the link is still a link to sites-available/vitrine" \
    test -L "$tmp/sites-enabled/vitrine" -a "$(readlink "$tmp/sites-enabled/vitrine")" = ../sites-available/vitrine
check "each instance was restarted while nginx had it marked down: $(tr '\n' ' ' <"$tmp/restarted")" \
    test "$(cat "$tmp/restarted")" = "$(printf '%s down\n' "${addresses[@]}")"
check "no mark left in the file" test "$(marks)" -eq 0

echo "== a rollout sent SIGHUP half-way (its ssh session dropped)"
"$rollout" --conf "$tmp/sites-enabled/vitrine" --nginx "$ngx" --pid "$tmp/nginx.pid" --ready true \
    --restart "echo \$\$ >$tmp/restart.pid; exec sleep 60" "${addresses[@]}" 2>"$tmp/err" &
rp=$!
for _ in $(seq 100); do [[ -s $tmp/restart.pid ]] && break; sleep 0.1; done
check "the restart of the first instance is running, with its mark in the file" \
    test -s "$tmp/restart.pid" -a "$(marks)" -eq 1
t0=$(date +%s%N)
kill -HUP "$rp"
rc=0
wait "$rp" || rc=$?
ms=$((($(date +%s%N) - t0) / 1000000))
sed 's/^/    /' "$tmp/err"
check "exit 129 (128 + SIGHUP), $ms ms after the signal" test $rc -eq 129 -a $ms -lt 5000
check "no mark left in the file" test "$(marks)" -eq 0
check "nor in what nginx reads" bash -c '! $0 -T 2>/dev/null | grep -q "down; # vitrine-rollout"' "$ngx"
check "the restart command was stopped" bash -c '! kill -0 "$(cat "$0")" 2>/dev/null' "$tmp/restart.pid"
check "it says what it undid" grep -q "cut off by SIGHUP: took the down mark off ${addresses[0]}" "$tmp/err"
check "the link is still a link" test -L "$tmp/sites-enabled/vitrine"

if ((${#failures[@]})); then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "PASS rollout"
