#!/usr/bin/env bash
# Three Vitrine instances over one site folder behind nginx, configured from deploy/, each in a
# network namespace of its own, linked by a bridge in another; a client namespace sends the
# traffic. Checks the routes through the balancer, then that neither a killed instance nor a
# rolling restart loses an answer, that deploy/vitrine-rollout replaces the instance sending a
# download without cutting it and stops a rollout of a broken version at the first instance
# without a client seeing it, and that a download buffered by nginx outlives its instance.
# Needs root; exits 77 (skipped) otherwise.
#   run.sh VITRINE_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ $# -ne 1 ]]; then
    echo "usage: $0 VITRINE_BINARY" >&2
    exit 2
fi
bin=$(realpath "$1")
skip() {
    echo "SKIPPED cluster test: $*"
    exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root to make network namespaces (run the suite as root)"
command -v nginx >/dev/null || { echo "FAIL: nginx is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "FAIL: python3 is not installed" >&2; exit 1; }
command -v perl >/dev/null || { echo "FAIL: perl is not installed" >&2; exit 1; }

tag=vc$$
ns_br=$tag-br ns_lb=$tag-lb ns_cl=$tag-cl
ns_inst=($tag-1 $tag-2 $tag-3)
# Private addresses, used only on the links between these namespaces.
net=10.80.12
ip_lb=$net.1 ip_cl=$net.2
ip_inst=($net.11 $net.12 $net.13)
balancer=http://$ip_lb
port=8080

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-cluster-XXXXXX")
chmod 755 "$tmp"
made_ns=()
pids=()
declare -A inst_pid
cleanup() {
    local rc=$? p n
    trap - EXIT
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
    done
    for n in "${made_ns[@]}"; do ip netns del "$n" 2>/dev/null || true; done
    if [[ $rc -ne 0 && $rc -ne 77 ]]; then
        for f in "$tmp"/*.log; do
            [[ -s $f && $f != */access.log && $f != */deploy-access.log ]] || continue
            echo "--- ${f##*/}"
            tail -n 20 "$f"
        done
    fi
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*"
    exit 1
}
in_ns() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}
client() { in_ns "$ns_cl" python3 "$here/client.py" "$@"; }
# Forgets a PID once waited for, so that cleanup never signals a number since reused.
forget() {
    local p keep=()
    for p in "${pids[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
    pids=("${keep[@]}")
}

# --- the network: a bridge in its own namespace, one veth link to it for every other one.
ip netns add "$ns_br" || skip "cannot make network namespaces here"
made_ns+=("$ns_br")
ip -n "$ns_br" link add br0 type bridge
ip -n "$ns_br" link set br0 up
ip -n "$ns_br" link set lo up
attach() {
    local ns=$1 addr=$2 i=$3
    ip netns add "$ns"
    made_ns+=("$ns")
    ip -n "$ns_br" link add "port$i" type veth peer name eth0 netns "$ns"
    ip -n "$ns_br" link set "port$i" master br0 up
    ip -n "$ns" addr add "$addr/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
}
attach "$ns_lb" "$ip_lb" 0
attach "$ns_cl" "$ip_cl" 1
for i in 0 1 2; do attach "${ns_inst[i]}" "${ip_inst[i]}" $((i + 2)); done

# --- the site: the example, small files, and one 64 MiB file.
site=$tmp/site
mkdir -p "$site"
cp -r "$root/example/templates" "$root/example/static" "$site/"
mkdir -p "$site/static/video"
for i in $(seq -w 1 16); do head -c $((10#$i * 1500)) /dev/urandom >"$site/static/images/small-$i.png"; done
big=/static/video/big.bin
head -c $((64 << 20)) /dev/urandom >"$site$big"

# --- the instances.
# Everything is stopped by PID, so a PID kept must be the program's own, not a wrapper's.
is_program() {
    [[ $(readlink "/proc/$1/exe") == "$(realpath "$2")" ]] || fail "PID $1 is not $2"
}
start_instance() { # index [site folder, by default the site]
    local i=$1 dir=${2:-$site}
    # ip netns exec replaces itself with the program, so $! is the server's own PID.
    (cd "$dir" && exec ip netns exec "${ns_inst[i]}" "$bin") >>"$tmp/vitrine-$((i + 1)).log" 2>&1 &
    inst_pid[$i]=$!
    pids+=($!)
    for _ in $(seq 40); do
        kill -0 "${inst_pid[$i]}" 2>/dev/null || fail "instance $((i + 1)) exited at start"
        if client wait "http://${ip_inst[i]}:$port" --timeout 0.5 2>/dev/null; then
            is_program "${inst_pid[$i]}" "$bin"
            return 0
        fi
    done
    fail "instance $((i + 1)) did not answer within 20 s"
}
for i in 0 1 2; do start_instance $i; done
instances=()
for i in 0 1 2; do instances+=(--instance "http://${ip_inst[i]}:$port"); done
# SIGTERM, then waits for the exit (40 s at most, then SIGKILL) and prints how long it took;
# returns the exit status.
stop_instance() {
    local i=$1 pid=${inst_pid[$1]} rc=0 t0 ms
    t0=$(date +%s%N)
    kill -TERM "$pid"
    for _ in $(seq 400); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        echo "  instance $((i + 1)) had not exited 40 s after SIGTERM; killed"
    fi
    wait "$pid" || rc=$?
    forget "$pid"
    ms=$((($(date +%s%N) - t0) / 1000000))
    stopped_ms[$i]=$ms
    echo "  instance $((i + 1)): exit status $rc, $((ms / 1000)).$((ms % 1000 / 100)) s after SIGTERM"
    return $rc
}
declare -A stopped_ms

# The deploy configuration with this network's addresses put in, on stdout.
with_addresses() {
    sed -e "s/192\.0\.2\.11:8080/${ip_inst[0]}:$port/" -e "s/192\.0\.2\.12:8080/${ip_inst[1]}:$port/" \
        -e "s/192\.0\.2\.13:8080/${ip_inst[2]}:$port/" "$@" "$root/deploy/nginx-vitrine.conf"
}

# --- once, as an operator of Debian's nginx installs it: Debian's own nginx.conf with its
# default site, the file in conf.d/, and the docs' one line that removes the default site.
echo "== Debian's nginx.conf and default site, deploy/nginx-vitrine.conf in conf.d/"
if [[ -n $(dpkg --verify nginx-common 2>&1) || ! -L /etc/nginx/sites-enabled/default ]]; then
    echo "  skipped: /etc/nginx is not as Debian's nginx-common left it (dpkg --verify nginx-common)"
else
    deb=$tmp/debian-nginx
    mkdir -p "$deb/conf.d" "$deb/sites-available" "$deb/sites-enabled" "$deb/modules-enabled" "$tmp/debian-logs"
    for m in /etc/nginx/modules-enabled/*; do [[ ! -e $m ]] || cp -P "$m" "$deb/modules-enabled/"; done
    cp /etc/nginx/mime.types /etc/nginx/sites-available/default "$deb/" 2>/dev/null
    mv "$deb/default" "$deb/sites-available/default"
    ln -s "$deb/sites-available/default" "$deb/sites-enabled/default"
    # Its own paths moved into this test's folder, nothing else changed.
    sed -e "s|/etc/nginx|$deb|g" -e "s|/run/nginx.pid|$deb/nginx.pid|" -e "s|/var/log/nginx|$tmp/debian-logs|g" \
        /etc/nginx/nginx.conf >"$deb/nginx.conf"
    with_addresses -e "s|/var/log/nginx|$tmp/debian-logs|" >"$deb/conf.d/vitrine.conf"
    debian_nginx=(nginx -p "$deb" -e "$tmp/debian-logs/error.log" -c "$deb/nginx.conf")
    out=$(in_ns "$ns_lb" "${debian_nginx[@]}" -t 2>&1) && fail "nginx accepts two default servers of port 80: $out"
    [[ $out == *"duplicate default server"*"sites-enabled/default"* ]] ||
        fail "with the default site still in place, nginx -t does not name it: $out"
    echo "  ok   with the default site in place, nginx -t fails and names it: ${out##*emerg\] }" | head -1
    rm "$deb/sites-enabled/default" # the docs' line
    in_ns "$ns_lb" "${debian_nginx[@]}" -t -q || fail "nginx refuses Debian's configuration with ours in conf.d/"
    # In the foreground, so that it is this shell's child (the file itself is left as it is).
    (exec ip netns exec "$ns_lb" "${debian_nginx[@]}" -g 'daemon off;') >"$tmp/debian-nginx.log" 2>&1 &
    debian_pid=$!
    pids+=($!)
    client wait "$balancer" --timeout 20 || fail "Debian's nginx did not start"
    client debian "$balancer" "${instances[@]}" || fail "Debian's nginx with deploy/nginx-vitrine.conf"
    kill -QUIT "$debian_pid"
    wait "$debian_pid" || true
    forget "$debian_pid"
fi

# --- nginx, from the deploy configuration with this network's addresses put in.
mkdir -p "$tmp/nginx"
# Its request log goes to this folder, beside the test's own log of which instance answered.
conf=$tmp/nginx/vitrine.conf
with_addresses \
    -e "s|access_log /var/log/nginx/vitrine-access.log vitrine;|access_log $tmp/deploy-access.log vitrine; access_log $tmp/access.log cluster;|" \
    >"$conf"
[[ $(grep -cE "^\s*server $net\.1[123]:$port" "$conf") -eq 3 ]] ||
    fail "deploy/nginx-vitrine.conf no longer has the three example upstream servers to fill in"
grep -q "access_log $tmp/deploy-access.log vitrine;" "$conf" ||
    fail "deploy/nginx-vitrine.conf no longer has its access log to redirect"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 1024; }
http {
    # Which instance answered each request, for this test only.
    log_format cluster '\$upstream_addr|\$upstream_status|\$status|\$body_bytes_sent|\$request_uri';
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    include $tmp/nginx/vitrine.conf;
}
EOF
in_ns "$ns_lb" nginx -t -q -p "$tmp/nginx" -e "$tmp/nginx-error.log" -c "$tmp/nginx/nginx.conf" ||
    fail "nginx does not accept the configuration"
(exec ip netns exec "$ns_lb" nginx -p "$tmp/nginx" -e "$tmp/nginx-error.log" -c "$tmp/nginx/nginx.conf") \
    >"$tmp/nginx.log" 2>&1 &
nginx_pid=$!
pids+=($!)
client wait "$balancer" --timeout 20 || fail "nginx did not start"
is_program "$nginx_pid" "$(command -v nginx)"

# nginx's workers, and a reload that returns once the workers of the old configuration have
# finished their requests and exited: from then on, only the new configuration sends requests.
# A process may end between the glob and its read: cat goes on past it where awk would stop.
workers() { { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v p="$nginx_pid" '$4 == p { print $1 }'; }
reload_nginx() {
    local old p alive
    old=$(workers)
    in_ns "$ns_lb" nginx -t -q -p "$tmp/nginx" -e "$tmp/nginx-error.log" -c "$tmp/nginx/nginx.conf" ||
        fail "nginx does not accept the changed configuration"
    kill -HUP "$nginx_pid"
    for _ in $(seq 300); do
        alive=0
        for p in $old; do kill -0 "$p" 2>/dev/null && alive=1; done
        [[ $alive -eq 0 && -n $(workers) ]] && return 0
        sleep 0.05
    done
    fail "nginx's old workers had not exited 15 s after a reload"
}
# The readiness check of deploy/, from inside an instance's namespace, as a probe runs it; tries
# for 5 s while the instance starts. Its complaints are kept in $tmp/ready.err.
ready() { # index [more arguments of the check]
    local i=$1
    shift
    for _ in $(seq 10); do
        in_ns "${ns_inst[i]}" "$root/deploy/vitrine-ready" "$@" 2>"$tmp/ready.err" && return 0
        sleep 0.5
    done
    return 1
}
# The same without curl: the fallback the slim container image uses.
mkdir -p "$tmp/perl-only"
ln -s "$(command -v perl)" "$tmp/perl-only/perl"
ready_perl() { in_ns "${ns_inst[$1]}" env PATH="$tmp/perl-only" "$root/deploy/vitrine-ready" 2>>"$tmp/ready.err"; }

echo "== through the balancer"
client checks "$balancer" "${instances[@]}" --site "$site" --big "$big" --refdir "$tmp/ref" ||
    fail "checks through the balancer"
for i in 0 1 2; do
    ready $i /static/images/small-01.png || fail "readiness check of instance $((i + 1)): $(cat "$tmp/ready.err")"
done
ready_perl 0 || fail "readiness check of instance 1 with perl instead of curl: $(cat "$tmp/ready.err")"
echo "  ok   the readiness check passes on every instance (curl), and on instance 1 with perl"
# The deploy configuration's request log names the instance and the times.
line=$(grep -m1 -F '"GET /files HTTP/1.1"' "$tmp/deploy-access.log" || true)
[[ $line =~ \ 200\ [0-9]+\ .*\ upstream=$net\.1[123]:$port\ upstream_status=200\ request_time=[0-9]+\.[0-9]{3}\ upstream_time=[0-9]+\.[0-9]{3}\ completion=OK\ upstream_bytes=[0-9]+$ ]] ||
    fail "the request log of deploy/nginx-vitrine.conf lacks the instance, the times or the completion: ${line:-no line for /files}"
echo "  ok   the request log names the instance, the times and the completion: ...${line##*\" }"
# A download the client left: the log says 200 and the bytes sent, and that it was not whole.
client cut "$balancer" --path "$big" || fail "the download to cut did not start"
for _ in $(seq 50); do
    line=$(grep -F "\"GET $big HTTP/1.1\"" "$tmp/deploy-access.log" | tail -1 || true)
    [[ -z $line ]] || break
    sleep 0.1
done
[[ $line =~ \ 200\ [0-9]+\ .*\ completion=\ upstream_bytes=[0-9]+$ ]] ||
    fail "the request log does not show the download cut short: ${line:-no line for it}"
echo "  ok   the request log shows the cut download: ...${line##*\" }"

# Requests answered per instance in the access log from byte offset $1 on, and how many of
# them were passed on to another instance after a first one failed.
log_size() { stat -c %s "$tmp/access.log"; }
per_instance() {
    tail -c +$(($1 + 1)) "$tmp/access.log" | awk -F'|' '
        { n = split($1, a, ", "); count[a[n]]++; if (n > 1) retried++ }
        END { for (k in count) printf "%s %d, ", k, count[k]; printf "passed on %d\n", retried + 0 }'
}
answered_by() { # offset instance-index: requests answered 200 by that instance since offset
    tail -c +$(($1 + 1)) "$tmp/access.log" |
        awk -F'|' -v addr="${ip_inst[$2]}:$port" '{ n = split($1, a, ", "); m = split($2, s, ", ")
            if (a[n] == addr && s[m] == 200) c++ } END { print c + 0 }'
}
# A restarted instance must be given requests again; waits for the balancer to pick it up.
wait_for_traffic() {
    local i=$1 from=$2 load=$3
    for _ in $(seq 150); do
        [[ $(answered_by "$from" "$i") -gt 0 ]] && return 0
        kill -0 "$load" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# What nginx absorbed since byte offset $1 of its error log: refused connections and instances
# that closed before an answer's head are retried; a close in the middle of an answer cannot be.
nginx_errors() {
    tail -c +$(($1 + 1)) "$tmp/nginx-error.log" | awk '/upstream/ && /\[error\]/ {
            if (/while connecting to upstream/) refused++
            else if (/while reading response header/) head++
            else if (/while reading upstream/) body++
        } END { printf "  nginx: connections refused %d, closed before the answer head %d, closed during the body %d\n", refused, head, body }'
}
# Starts a load in the background; $! is the client's own PID.
load_bg() {
    local out=$1
    shift
    (exec ip netns exec "$ns_cl" python3 "$here/client.py" load "$balancer" --site "$site" \
        --refdir "$tmp/ref" "$@" >"$out") &
    pids+=($!)
}

# The 64 MiB file read at 8 MiB/s through the balancer, in the background ($download_pid), for
# a second before this returns.
download_bg() { # output file
    (exec ip netns exec "$ns_cl" python3 "$here/client.py" download "$balancer" --path "$big" \
        --file "$site$big" --rate $((8 << 20)) >"$1") &
    download_pid=$!
    pids+=($!)
    sleep 1
}
# The download is the only answer in progress, held back by its slow reader: its instance
# ($busiest) is the one with bytes queued on a connection of :8080 (idle keep-alive connections
# have none).
find_sender() {
    local i queued most=0
    busiest=-1
    for i in 0 1 2; do
        queued=$(in_ns "${ns_inst[i]}" ss -Htn state established "( sport = :$port )" |
            awk '$2 > max { max = $2 } END { print max + 0 }')
        if [[ $queued -gt $most ]]; then most=$queued busiest=$i; fi
    done
    [[ $busiest -ge 0 && $most -gt 65536 ]] || fail "no instance is sending the download"
    echo "  the download comes from instance $((busiest + 1)) ($((most >> 10)) KiB queued on its connection)"
}

# --- an instance killed outright in the middle of a run.
echo "== SIGKILL of instance 2 during 2000 requests"
from=$(log_size) errors_from=$(stat -c %s "$tmp/nginx-error.log")
load_bg "$tmp/kill-load.out" --label "kill run" --requests 2000 --connections 20 --rate 400 --seconds 60
load_pid=$!
sleep 1.5
kill -KILL "${inst_pid[1]}"
wait "${inst_pid[1]}" 2>/dev/null || true
forget "${inst_pid[1]}"
rc=0
wait $load_pid || rc=$?
forget $load_pid
cat "$tmp/kill-load.out"
echo "  answered per instance: $(per_instance "$from")"
nginx_errors "$errors_from"
[[ $rc -eq 0 ]] || fail "answers were lost when an instance was killed"
[[ $(answered_by "$from" 1) -gt 0 ]] || fail "instance 2 answered nothing before it was killed"

echo "== instance 2 started again"
from=$(log_size)
start_instance 1
load_bg "$tmp/back.out" --label "after restart" --requests 3000 --connections 10 --rate 100 \
    --seconds 30 --stop-file "$tmp/stop-back"
load_pid=$!
back=0
wait_for_traffic 1 "$from" "$load_pid" && back=1
sleep 1
touch "$tmp/stop-back"
rc=0
wait $load_pid || rc=$?
forget $load_pid
cat "$tmp/back.out"
echo "  answered per instance: $(per_instance "$from")"
[[ $rc -eq 0 ]] || fail "answers lost after the restart"
[[ $back -eq 1 ]] || fail "the restarted instance 2 got no requests"

# --- a rolling restart while a paced load runs and a slow 64 MiB download is in progress.
echo "== rolling restart (SIGTERM, wait for exit, start) under load, with a 64 MiB download"
from=$(log_size) errors_from=$(stat -c %s "$tmp/nginx-error.log")
download_bg "$tmp/download.out"
find_sender
stop_file=$tmp/stop-load
load_bg "$tmp/rolling-load.out" --label "rolling restart run" --requests 40000 --connections 20 \
    --rate 300 --seconds 120 --stop-file "$stop_file"
load_pid=$!
sleep 1
order=("$busiest")
for i in 0 1 2; do [[ $i -eq $busiest ]] || order+=("$i"); done
failures=()
for i in "${order[@]}"; do
    pid=${inst_pid[$i]}
    if [[ $i -eq $busiest ]] && ! kill -0 "$download_pid" 2>/dev/null; then
        fail "the download ended before its instance was stopped; it does not span the restart"
    fi
    rc=0
    stop_instance "$i" || rc=$?
    [[ $rc -eq 0 ]] || failures+=("instance $((i + 1)) ended with status $rc after SIGTERM, not 0")
    back=$(log_size)
    start_instance "$i"
    if wait_for_traffic "$i" "$back" "$load_pid"; then
        echo "  instance $((i + 1)) started again and answers through the balancer"
    else
        failures+=("instance $((i + 1)) started again but the balancer gave it no request")
    fi
done
touch "$stop_file"
rc_load=0 rc_download=0
wait $load_pid || rc_load=$?
wait $download_pid || rc_download=$?
forget $load_pid
forget $download_pid
cat "$tmp/rolling-load.out" "$tmp/download.out"
echo "  answered per instance: $(per_instance "$from")"
download_by=$(tail -c +$((from + 1)) "$tmp/access.log" | awk -F'|' -v p="$big" '$5 == p { print $1 }')
echo "  the download was answered by ${download_by:-nobody}"

nginx_errors "$errors_from"

[[ $rc_load -eq 0 ]] || failures+=("answers were lost during the rolling restart")
[[ $rc_download -eq 0 ]] || failures+=("the 64 MiB download across its instance's restart was not byte-exact")
[[ $download_by == "${ip_inst[busiest]}:$port" ]] || failures+=("the download did not come from the instance restarted under it")
if [[ ${#failures[@]} -gt 0 ]]; then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi

# --- deploy/vitrine-rollout, as docs/deploy.md runs it on the balancer. What it would do on an
# instance's machine (ssh there, systemctl restart) it asks of this shell through a hook, so
# that the instances stay this shell's children: the hook writes a request and waits for its
# answer, which rollout() gives while the script runs.
cat >"$tmp/hook" <<'HOOK'
#!/usr/bin/env bash
set -euo pipefail
dir=$(dirname "$0")
printf '%s %s\n' "$1" "$2" >"$dir/hook.part"
mv "$dir/hook.part" "$dir/hook.request"
until [[ -e $dir/hook.done ]]; do sleep 0.05; done
rc=$(<"$dir/hook.done")
rm -f "$dir/hook.done"
exit "$rc"
HOOK
chmod +x "$tmp/hook"
index_of() { # address: the instance's index
    local i
    for i in 0 1 2; do [[ $1 != "${ip_inst[i]}:$port" ]] || { echo "$i"; return 0; }; done
    fail "no instance at $1"
}
# What the hook asks: "restart" an instance on the new version, or "undo" (the old one back).
serve_hook() { # what address
    local i
    i=$(index_of "$2")
    case $1 in
        restart)
            down_from=$(log_size)
            stop_instance "$i" || failures+=("instance $((i + 1)) did not exit 0 on SIGTERM in the rollout")
            start_instance "$i" "$rollout_to"
            ;;
        undo)
            down_to=$(log_size)
            ready_perl "$i" && failures+=("the readiness check with perl passes on the broken version")
            stopped_at=$i
            stop_instance "$i" || true
            start_instance "$i"
            ;;
        *) return 1 ;;
    esac
}
rollout() { # new site folder, addresses; the script's exit status
    local rc=0 rp what address
    rollout_to=$1
    shift
    rm -f "$tmp/hook.request" "$tmp/hook.done"
    "$root/deploy/vitrine-rollout" --conf "$conf" --pid "$tmp/nginx/nginx.pid" \
        --nginx "ip netns exec $ns_lb nginx -p $tmp/nginx -e $tmp/nginx-error.log -c $tmp/nginx/nginx.conf" \
        --ready "ip netns exec $ns_lb $root/deploy/vitrine-ready \"http://\$1\"" --ready-time 5 --drain-time 60 \
        --restart "$tmp/hook restart \"\$1\"" --undo "$tmp/hook undo \"\$1\"" "$@" 2>"$tmp/rollout.err" &
    rp=$!
    pids+=($rp)
    while :; do
        if [[ -e $tmp/hook.request ]]; then
            read -r what address <"$tmp/hook.request"
            rm -f "$tmp/hook.request"
            if serve_hook "$what" "$address"; then echo 0 >"$tmp/hook.done"; else echo 1 >"$tmp/hook.done"; fi
        elif ! kill -0 "$rp" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    wait "$rp" || rc=$?
    forget "$rp"
    sed 's/^/  /' "$tmp/rollout.err"
    return $rc
}

# --- the rollout over the instance that is sending a download: the script waits until nginx's
# old workers have exited, so the instance is stopped only once the download has left it whole.
echo "== deploy/vitrine-rollout over the instance sending a 64 MiB download"
from=$(log_size) errors_from=$(stat -c %s "$tmp/nginx-error.log")
download_bg "$tmp/rollout-download.out"
find_sender
log_from=$(stat -c %s "$tmp/vitrine-$((busiest + 1)).log")
t0=$(date +%s%N)
rc_rollout=0
rollout "$site" "${ip_inst[busiest]}:$port" || rc_rollout=$?
echo "  the rollout took $((($(date +%s%N) - t0) / 1000000)) ms"
rc_download=0
wait $download_pid || rc_download=$?
forget $download_pid
cat "$tmp/rollout-download.out"
download_by=$(tail -c +$((from + 1)) "$tmp/access.log" | awk -F'|' -v p="$big" '$5 == p { print $1 }')
stop_line=$(tail -c +$((log_from + 1)) "$tmp/vitrine-$((busiest + 1)).log" | grep -m1 'vitrine: notice: stopped after' || true)
echo "  instance $((busiest + 1)) when told to stop: ${stop_line#vitrine: notice: }"
nginx_errors "$errors_from"
[[ $rc_rollout -eq 0 ]] || failures+=("deploy/vitrine-rollout failed on a good version (status $rc_rollout)")
[[ $rc_download -eq 0 ]] || failures+=("the download through the instance the rollout replaced was not byte-exact")
[[ $download_by == "${ip_inst[busiest]}:$port" ]] || failures+=("the download did not come from the instance replaced")
[[ $stop_line == *"(0 answers were under way;"* ]] ||
    failures+=("the rollout stopped instance $((busiest + 1)) while it was still sending: ${stop_line:-no stop line}")

# --- the rollout with a new version whose template includes one that does not exist: "/"
# answers 500 there while the catalogue answers 200. The script must stop at the first instance,
# put its old version back, and never let the broken one have a request.
echo "== rollout of a version with a broken template, under load"
broken=$tmp/site-broken
mkdir -p "$broken/templates"
cp -r "$site/templates/." "$broken/templates/"
cp -al "$site/static" "$broken/static" # hard links: the same media
printf '{%% extends "base.html" %%}{%% block title %%}{%% include "missing.html" %%}{%% endblock %%}\n' \
    >"$broken/templates/images.html"
from=$(log_size) errors_from=$(stat -c %s "$tmp/nginx-error.log")
before=("${inst_pid[1]}" "${inst_pid[2]}")
# Each reload of nginx closes the client connections idle at that moment; the clients open
# them again, as HTTP/1.1 clients do.
load_bg "$tmp/rollout-load.out" --label "failed rollout run" --requests 40000 --connections 20 \
    --rate 300 --seconds 120 --stop-file "$tmp/stop-rollout" --reconnect
load_pid=$!
sleep 1
stopped_at=-1 rc_rollout=0
rollout "$broken" "${ip_inst[0]}:$port" "${ip_inst[1]}:$port" "${ip_inst[2]}:$port" || rc_rollout=$?
not_ready=$(grep -m1 'the new version is not ready' "$tmp/rollout.err" || true)
back=$(log_size)
wait_for_traffic 0 "$back" "$load_pid" || failures+=("instance 1 got no request once back in the balancer")
sleep 0.5
touch "$tmp/stop-rollout"
rc_load=0
wait $load_pid || rc_load=$?
forget $load_pid
cat "$tmp/rollout-load.out"
echo "  answered per instance: $(per_instance "$from")"
nginx_errors "$errors_from"
sent_down=$(head -c "$down_to" "$tmp/access.log" | tail -c +$((down_from + 1)) |
    awk -F'|' -v addr="${ip_inst[0]}:$port" 'index($1, addr) { c++ } END { print c + 0 }')
upstream_500=$(tail -c +$((from + 1)) "$tmp/access.log" | awk -F'|' '$2 ~ /500/ { c++ } END { print c + 0 }')
echo "  requests nginx sent to instance 1 while it was out: $sent_down; answers 500 from any instance: $upstream_500"
[[ $rc_rollout -eq 1 && $stopped_at -eq 0 ]] || failures+=("the rollout did not stop at instance 1")
[[ $not_ready == *":$port/: 500, not 200"* ]] || failures+=("the readiness check did not fail on / answering 500")
grep -q 'the old version is back and in the balancer; rollout stopped' "$tmp/rollout.err" ||
    failures+=("deploy/vitrine-rollout did not say that it put the old version back and stopped")
[[ ${inst_pid[1]} == "${before[0]}" && ${inst_pid[2]} == "${before[1]}" ]] ||
    failures+=("the rollout touched instances 2 or 3 after instance 1 failed")
for i in 0 1 2; do
    [[ $(readlink "/proc/${inst_pid[$i]}/cwd") == "$site" ]] ||
        failures+=("instance $((i + 1)) does not run the old version after the failed rollout")
done
[[ $sent_down -eq 0 ]] || failures+=("nginx sent $sent_down requests to instance 1 while it was out")
[[ $upstream_500 -eq 0 ]] || failures+=("instances answered 500 through the balancer $upstream_500 times")
[[ $rc_load -eq 0 ]] || failures+=("clients saw errors during the failed rollout")

# --- with buffering on for /static/ (the alternative the configuration offers), nginx takes a
# download whole at once: its instance is free at once, and the download goes on with every
# instance stopped.
echo "== a download buffered by nginx, with every instance stopped under it"
sed -i -e '/^\s*proxy_buffering off;/d' -e '/^\s*proxy_max_temp_file_size 0;/d' \
    -e 's/^\(\s*\)# \(proxy_buffering on;\)/\1\2/' -e 's/^\(\s*\)# \(proxy_max_temp_file_size [0-9]*[kmg];\)/\1\2/' "$conf"
[[ $(grep -cE '^\s*(proxy_buffering on|proxy_max_temp_file_size [0-9]+[kmg]);' "$conf") -eq 2 &&
    $(grep -cE '^\s*proxy_buffering off;' "$conf") -eq 0 ]] ||
    fail "deploy/nginx-vitrine.conf no longer has the buffered alternative for /static/ to turn on"
reload_nginx
from=$(log_size) errors_from=$(stat -c %s "$tmp/nginx-error.log")
download_bg "$tmp/buffered.out"
slowest=0
for i in 0 1 2; do
    rc=0
    stop_instance "$i" || rc=$?
    [[ $rc -eq 0 ]] || failures+=("instance $((i + 1)) ended with status $rc after SIGTERM, not 0")
    ((stopped_ms[$i] <= slowest)) || slowest=${stopped_ms[$i]}
done
running=0
kill -0 "$download_pid" 2>/dev/null && running=1
rc_download=0
wait $download_pid || rc_download=$?
forget $download_pid
cat "$tmp/buffered.out"
echo "  every instance had exited (the slowest $slowest ms after SIGTERM) with the download still running: $running"
nginx_errors "$errors_from"
[[ $slowest -lt 3000 ]] || failures+=("an instance took $slowest ms to stop: the download was not buffered")
[[ $running -eq 1 ]] || failures+=("the download had ended before every instance was stopped")
[[ $rc_download -eq 0 ]] || failures+=("the buffered download was not byte-exact after its instance stopped")
for i in 0 1 2; do start_instance $i; done

if [[ ${#failures[@]} -gt 0 ]]; then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "PASS cluster: checks, SIGKILL, rolling restart, rollout under a download, failed rollout, buffered download"
