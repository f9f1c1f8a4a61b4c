#!/usr/bin/env bash
# Profile of the small-file path, Vitrine's or h2o's: system calls and CPU time per request under wrk, which
# calls they are (strace -c), and where the CPU time goes (perf, cpu-clock samples).
#
# bench/profile.sh [--cores K] [--duration SECONDS] [--path PATH] [--close] [--server NAME]
#
#   --cores K      cores (and so event loops, or h2o threads) given to the server (1)
#   --duration S   seconds per measured run (5)
#   --path PATH    what wrk asks for (/static/bench/small.png, a 4 KiB file)
#   --close        every request says "Connection: close" (wrk opens a connection for each)
#   --server NAME  vitrine (the default) or h2o, configured as bench/load.sh does, for the
#                  peer's figures in the same minutes
#
# Needs wrk, perf and strace; measures BENCH_VITRINE or the build that bench/load.sh makes
# (build-bench/vitrine). Runs in a private network namespace when root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/h2o-conf.sh
. "$root/bench/h2o-conf.sh"
args=("$@")
inside=0
cores=1
duration=5
path=/static/bench/small.png
close=0
server=vitrine
while [[ $# -gt 0 ]]; do
    case $1 in
        --inside) inside=1 ;;
        --cores) cores=$2; shift ;;
        --duration) duration=${2%s}; shift ;;
        --path) path=$2; shift ;;
        --close) close=1 ;;
        --server) server=$2; shift ;;
        *) echo "profile.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $server == vitrine || $server == h2o ]] || { echo "profile.sh: --server is vitrine or h2o" >&2; exit 2; }
if [[ $server == vitrine ]]; then
    vitrine_bin=$(realpath "${BENCH_VITRINE:-$root/build-bench/vitrine}")
    [[ -x $vitrine_bin ]] || { echo "profile.sh: no $vitrine_bin; run bench/load.sh once or set BENCH_VITRINE" >&2; exit 1; }
fi

if [[ $inside == 0 ]]; then
    for t in wrk perf strace $([[ $server == h2o ]] && echo h2o); do command -v "$t" >/dev/null || { echo "profile.sh: $t is missing" >&2; exit 1; }; done
    if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
        exec unshare -n bash "$0" --inside "${args[@]}"
    fi
    exec bash "$0" --inside "${args[@]}"
fi
ip link set lo up 2>/dev/null || true

ncpu=$(nproc)
((cores >= 1 && cores < ncpu)) || { echo "profile.sh: --cores $cores does not fit $ncpu cores" >&2; exit 2; }
wrk_threads=$((cores < 2 ? 2 : cores))
pin_wrk=(taskset -c "$cores-$((ncpu - 1))")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-profile-XXXXXX")
vpid=
cleanup() {
    [[ -z $vpid ]] || { kill "$vpid" 2>/dev/null || true; wait "$vpid" 2>/dev/null || true; }
    rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

site=$tmp/site
mkdir -p "$site/static/bench" "$site/static/spicy"
cp -r "$root/example/templates" "$site/"
head -c 4096 /dev/urandom >"$site/static/bench/small.png"
port=8080
if [[ $server == vitrine ]]; then
    (cd "$site" && exec taskset -c "0-$((cores - 1))" "$vitrine_bin" >"$tmp/server.out" 2>&1) &
else
    # As bench/load.sh runs it; started as root it serves as "nobody", who must read the site.
    chmod -R a+rX "$tmp"
    write_h2o_conf "$tmp/h2o.conf" "$cores" "$port" "$site" "$tmp/h2o-error.log"
    taskset -c "0-$((cores - 1))" h2o -c "$tmp/h2o.conf" >"$tmp/server.out" 2>&1 &
fi
vpid=$!
url=http://127.0.0.1:$port$path
for _ in $(seq 100); do curl -sf -o /dev/null --max-time 1 "$url" && break; sleep 0.1; done
# The subshell exec'd, so its pid is Vitrine's.
curl -sf -o /dev/null "$url" || { cat "$tmp/server.out" >&2; exit 1; }
wrk_headers=()
((close == 0)) || wrk_headers=(-H "Connection: close")

wrk_run() {
    "${pin_wrk[@]}" wrk -t"$wrk_threads" -c64 -d"$1s" --latency "${wrk_headers[@]}" "$url" >"$tmp/wrk.out" 2>&1
    awk '/ requests in / { print $1 }' "$tmp/wrk.out"
}
ticks() { awk '{ print $14, $15 }' "/proc/$vpid/stat"; }
hz=$(getconf CLK_TCK)

echo "$server on $cores core(s), wrk -t$wrk_threads -c64 ${wrk_headers[*]} $url, ${duration}s per run"
wrk_run 1 >/dev/null

# 1. System calls and CPU time per request, at full speed.
read -r u0 s0 < <(ticks)
perf stat -e raw_syscalls:sys_enter,context-switches -e 'syscalls:sys_enter_*' \
    -e syscalls:sys_exit_recvfrom --filter 'ret < 0' \
    -x, -o "$tmp/stat.csv" -p "$vpid" -- sleep "$((duration + 1))" &
perf_pid=$!
sleep 0.5
requests=$(wrk_run "$duration")
wait "$perf_pid" || true
read -r u1 s1 < <(ticks)
rps=$(awk '/Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
p99=$(awk '$1 == "99%" { print $2 }' "$tmp/wrk.out")
syscalls=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$tmp/stat.csv")
switches=$(awk -F, '/context-switches/ { print $1 }' "$tmp/stat.csv")
awk -v r="$requests" -v rps="$rps" -v p99="$p99" -v sc="$syscalls" -v cs="$switches" -v hz="$hz" \
    -v u=$((u1 - u0)) -v s=$((s1 - s0)) 'BEGIN {
    printf "requests: %d (%.0f/s, p99 %s)\n", r, rps, p99
    printf "system calls per request: %.2f\n", sc / r
    printf "context switches per request: %.3f\n", cs / r
    printf "server CPU per request: %.1f us (user %.1f us, kernel %.1f us: %.0f%% in the kernel)\n",
        (u + s) / hz * 1e6 / r, u / hz * 1e6 / r, s / hz * 1e6 / r, s / (u + s) * 100
}'

echo "system calls per request, by call, at full speed:"
awk -F, -v r="$requests" '$3 ~ /^syscalls:sys_(enter|exit)_/ && $1 + 0 > 0 {
    name = $3; sub(/^syscalls:sys_enter_/, "", name); sub(/^syscalls:sys_exit_recvfrom/, "recvfrom<0", name)
    if ($1 / r >= 0.0005) printf "  %-16s %6.3f\n", name, $1 / r
}' "$tmp/stat.csv" | sort -k2,2nr

# 2. Which calls: strace on every thread, -f takes them all (it slows the server; the counts per request hold).
strace -c -f -p "$vpid" -o "$tmp/strace.txt" 2>/dev/null &
strace_pid=$!
sleep 1
requests=$(wrk_run "$duration")
kill -INT "$strace_pid"
wait "$strace_pid" || true
echo
echo "system calls per request under strace ($requests requests):"
awk -v r="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
    name = $NF; calls = $4; errors = (NF == 6) ? $5 : 0
    failed = (errors > 0) ? sprintf(" (%.3f failed)", errors / r) : ""
    printf "  %-16s %6.3f%s\n", name, calls / r, failed
}' "$tmp/strace.txt" | sort -k2,2nr

# 3. Where the time goes: cpu-clock samples, by binary and by function.
perf record -q -e cpu-clock -F 1999 -g -o "$tmp/perf.data" -p "$vpid" -- sleep "$duration" >/dev/null 2>&1 &
record_pid=$!
sleep 0.3
wrk_run "$duration" >/dev/null
wait "$record_pid" || true
echo
echo "CPU samples by binary:"
perf report -q -i "$tmp/perf.data" --no-children --sort dso -g none 2>/dev/null | awk 'NF { print "  " $0 }' | head -8
echo
echo "CPU samples by function (top 25, self time):"
perf report -q -i "$tmp/perf.data" --no-children --sort sym -g none 2>/dev/null | awk 'NF { print "  " $0 }' | head -25
