#!/usr/bin/env bash
# Side-by-side load benchmark on loopback: Vitrine, nginx and h2o serve the same site on the same
# cores, wrk drives each in turn from other cores, and the table goes into bench/results.md.
#
# bench/load.sh [--cores N] [--scenarios LIST] [--duration SECONDS] [--rounds R]
#               [--wrk-threads T] [--smoke]
#
#   --cores N        server cores (and so worker counts); 4 on a machine of 12 or more cores, else 2
#   --scenarios LIST comma-separated, from: small medium large range page close listing catalogue
#                    pipelined many idle scaling floor (default: all these; floor is small and
#                    pipelined beside bench/floor.cpp, a server that does no work), and only when
#                    named: growth (Vitrine alone: listing and catalogue of 1,000, 10,000 and
#                    100,000 entries), folders (the three servers' listings of folders of 100,
#                    1,000, 10,000 and 100,000 entries), readers (64 clients that ask for a
#                    300,000-entry catalogue, or the peers' listing of it, and read nothing:
#                    server RSS, and the first byte's share of the answer's time), limit (each
#                    server alone under an open-file limit of BENCH_LIMIT_FDS, 20,000, holding
#                    that many less 52 idle keep-alive connections: 16 new clients on small),
#                    slowdisk (a FUSE folder whose every read waits 5 ms: 16 cold 1 GiB downloads
#                    for 8 s while a cached 4 KiB image is asked for 10 times, 0.3 s apart; then a
#                    cold catalogue of 10,000 entries with the image asked for meanwhile; Vitrine
#                    and nginx with and without aio threads; alone)
#   --duration S     seconds per measured run (5)
#   --rounds R       alternating rounds per scenario; each cell is their median (3)
#   --wrk-threads T  wrk threads (N, at least 2; twice that for large and close unless given)
#   --smoke          Vitrine alone, small, one short round; fails when an answer is wrong, wrk
#                    saw errors or nothing was served. Writes no results.
#
# Environment: BENCH_VITRINE (a vitrine binary to measure instead of building one in
# VITRINE_BUILD_DIR, default build-bench), BENCH_RESULTS (bench/results.md).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/h2o-conf.sh
. "$root/bench/h2o-conf.sh"
args=("$@")
inside=0
cores=
scenarios=
duration=${BENCH_DURATION:-5}
duration=${duration%s}
rounds=${BENCH_ROUNDS:-3}
wrk_threads=
smoke=0
while [[ $# -gt 0 ]]; do
    case $1 in
        --inside) inside=1; args=("${args[@]:1}") ;;
        --cores) cores=$2; shift ;;
        --scenarios) scenarios=$2; shift ;;
        --duration) duration=${2%s}; shift ;;
        --rounds) rounds=$2; shift ;;
        --wrk-threads) wrk_threads=$2; shift ;;
        --smoke) smoke=1 ;;
        -h | --help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "load.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

default_scenarios="small medium large range page close listing catalogue pipelined many idle scaling floor"
all_scenarios="$default_scenarios growth folders readers limit slowdisk"
if [[ $smoke == 1 ]]; then
    scenarios=${scenarios:-small}
    [[ ${BENCH_DURATION:-} ]] || duration=2
    rounds=1
fi
scenarios=${scenarios:-$default_scenarios}
scenarios=${scenarios//,/ }
for s in $scenarios; do
    [[ " $all_scenarios " == *" $s "* ]] || { echo "load.sh: unknown scenario $s" >&2; exit 2; }
done
want() { [[ " $scenarios " == *" $1 "* ]]; }
if want slowdisk && [[ $scenarios != slowdisk ]]; then
    echo "load.sh: slowdisk runs alone" >&2
    exit 2
fi

build=${VITRINE_BUILD_DIR:-$root/build-bench}
results=${BENCH_RESULTS:-$root/bench/results.md}
vitrine_bin=$build/vitrine
[[ -z ${BENCH_VITRINE:-} ]] || vitrine_bin=$(realpath "$BENCH_VITRINE")
floor_bin=$build/floor
floor_port=8083
vitrine_port=8080
nginx_port=8081
h2o_port=8082

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

install_tools() {
    local missing=()
    command -v wrk >/dev/null || missing+=(wrk)
    command -v curl >/dev/null || missing+=(curl)
    command -v ip >/dev/null || missing+=(iproute2)
    command -v python3 >/dev/null || missing+=(python3)
    if [[ $smoke == 0 ]]; then
        command -v nginx >/dev/null || missing+=(nginx-light)
        command -v h2o >/dev/null || missing+=(h2o)
    fi
    [[ ${#missing[@]} -eq 0 ]] && return
    # Packaged servers must not start on their default ports while being installed.
    local policy=/usr/sbin/policy-rc.d added=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod +x "$policy"
        added=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
        "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]/nginx-light/nginx}"
    [[ $added -eq 1 ]] && "${sudo[@]}" rm -f "$policy"
    return 0
}

build_vitrine() {
    "$root/scripts/install-deps.sh" build
    # GCC 12 at -O3 reports false -Wrestrict warnings inside std::string, so they stay warnings here.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVITRINE_TESTS=OFF -DVITRINE_WERROR=OFF >/dev/null
    local jobs
    jobs=$(nproc)
    ((jobs <= 8)) || jobs=8
    cmake --build "$build" -j "$jobs" --target vitrine
    g++ -std=c++20 -O2 "$root/bench/floor.cpp" -o "$build/floor" -pthread
    if want slowdisk; then
        "$root/scripts/install-deps.sh" build
        # The tests' slow file system, built on its own: the benchmark's build has no tests.
        g++ -O2 -std=c++20 -I"$root/tests" "$root/tests/support/slow_fs.cpp" "$root/tests/support/slow_fs_main.cpp" \
            $(pkg-config --cflags --libs fuse3) -o "$build/slow_fs_mount"
    fi
}

port_busy() { ss -Htln "sport = :$1" | grep -q .; }

# Stage one: everything that needs the outside world, then the measurement itself, isolated.
if [[ $inside == 0 ]]; then
    install_tools
    [[ -n ${BENCH_VITRINE:-} ]] || build_vitrine
    if want floor && [[ -n ${BENCH_VITRINE:-} ]]; then
        mkdir -p "$build"
        g++ -std=c++20 -O2 "$root/bench/floor.cpp" -o "$floor_bin" -pthread
    fi
    if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
        BENCH_NETNS=1 exec unshare -n bash "$0" --inside "${args[@]}"
    fi
    for p in $vitrine_port $nginx_port $h2o_port $floor_port; do
        if port_busy "$p"; then
            echo "load.sh: port $p is in use and no private network namespace is available" >&2
            exit 1
        fi
    done
    BENCH_NETNS=0 exec bash "$0" --inside "${args[@]}"
fi

if [[ ${BENCH_NETNS:-0} == 1 ]]; then
    ip link set lo up
fi
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Time the hypervisor gave to others and the machine's busy share, over the whole run.
cpu_stat() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6, $9 }' /proc/stat; }
read -r busy0 idle0 steal0 < <(cpu_stat)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-load-XXXXXX")
# Started as root, nginx and h2o serve as "nobody", who must be able to read the site.
chmod 755 "$tmp"
pids=()
stop_pids() {
    local p
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for p in "$@"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
cleanup() {
    stop_pids "${pids[@]}"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Cores: the servers take the first N, wrk the rest, so neither steals the other's time. The
# scaling run puts the servers on 1, 2 and 4 cores and keeps wrk where it is.
ncpu=$(nproc)
if [[ -z $cores ]]; then
    cores=2
    ((ncpu < 12)) || cores=4
fi
[[ $smoke == 0 ]] || ((ncpu > cores)) || cores=1
if ((cores < 1 || cores >= ncpu)); then
    echo "load.sh: --cores $cores leaves no core for wrk on this $ncpu-core machine" >&2
    exit 2
fi
scale_set=()
for k in 1 2 4; do ((k < ncpu)) && scale_set+=("$k"); done
wrk_first=$cores
((${scale_set[-1]} <= wrk_first)) || ! want scaling || wrk_first=${scale_set[-1]}
wrk_cpus="$wrk_first-$((ncpu - 1))"
wrk_ncpu=$((ncpu - wrk_first))
# Receiving 64 MiB answers, and opening and closing a connection per request, cost wrk more
# than they cost a server: with N threads wrk, not the servers (all 25-65 % busy), was measured
# in the large and close scenarios, so these get twice as many.
if [[ -z $wrk_threads ]]; then
    wrk_threads=$((cores < 2 ? 2 : cores))
    heavy_threads=$((2 * wrk_threads))
else
    heavy_threads=$wrk_threads
fi
((wrk_threads <= wrk_ncpu)) || wrk_threads=$wrk_ncpu
((heavy_threads <= wrk_ncpu)) || heavy_threads=$wrk_ncpu
pin_wrk=(taskset -c "$wrk_cpus")

servers=(vitrine nginx h2o)
[[ $smoke == 0 ]] || servers=(vitrine)


# The site: the example templates; folders of 10,000, 1,000 and 100 entries that the catalogue
# scans (the 1,000 is the listing); and the files measured, in a folder of their own.
site=$tmp/site
mkdir -p "$site"
cp -r "$root/example/templates" "$site/"
python3 - "$site/static" <<'EOF'
import os, sys
static = sys.argv[1]
for folder, stem, ext, n in (("images", "photo", "jpg", 10000), ("spicy", "spicy", "png", 1000),
                             ("ascii_art", "art", "txt", 100)):
    os.makedirs(f"{static}/{folder}")
    for i in range(1, n + 1):
        with open(f"{static}/{folder}/{stem}-{i:05d}.{ext}", "w") as f:
            f.write(f"{folder} {i}\n")
os.makedirs(f"{static}/bench")
for name, size in (("small.png", 4096), ("medium.png", 256 << 10), ("large.png", 64 << 20)):
    with open(f"{static}/bench/{name}", "wb") as f:
        f.write(os.urandom(size))
EOF
bench=$site/static/bench
small_path=/static/bench/small.png
range_spec="bytes=1000000-1003999"

cpu_mask() { echo "0-$(($1 - 1))"; }


# nginx's configuration, the same for every scenario but: workers, the http block's lines of its
# own (extra), the root and the locations.
write_nginx_conf() { # workers extra root locations
    mkdir -p "$tmp/nginx/logs"
    cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $1;
worker_rlimit_nofile ${nginx_nofile:-65536};
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 16384; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
$2
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $3;
$4
    }
}
EOF
}

write_configs() {
    local workers=$1
    local json="
        location /static/images/ { autoindex on; autoindex_format json; }"
    # The folders' curve compares listings: every server's is HTML there.
    [[ ${nginx_json:-1} == 1 ]] || json=
    write_nginx_conf "$workers" "    keepalive_timeout 600s;
    keepalive_requests 100000000;" "$site" "        location /static/ { autoindex on; }$json"
    write_h2o_conf "$tmp/h2o.conf" "$workers" "$h2o_port" "$site" "$tmp/h2o-error.log"
}

declare -A server_pid
start() {
    local name=$1
    shift
    "$@" >"$tmp/$name.out" 2>&1 &
    pids+=($!)
    server_pid[$name]=$!
}

port_of() {
    case $1 in
        vitrine) echo $vitrine_port ;;
        nginx) echo $nginx_port ;;
        h2o) echo $h2o_port ;;
        floor) echo $floor_port ;;
    esac
}
url() { echo "http://127.0.0.1:$(port_of "$1")$2"; }

wait_ready() {
    local name=$1
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 1 "$(url "$name" "$small_path")" && return 0
        sleep 0.1
    done
    echo "load.sh: $name did not start on port $(port_of "$name"):" >&2
    cat "$tmp/$name.out" >&2
    exit 1
}

limit_prefix=()
# Starts every server on the first $1 cores with as many workers; Vitrine runs one event loop per
# core of its affinity mask.
start_servers() {
    local k=$1 mask
    mask=$(cpu_mask "$k")
    write_configs "$k"
    local s
    for s in "${servers[@]}"; do
        case $s in
            vitrine) start vitrine bash -c 'cd "$1" && shift && exec "$@"' - "$site" "${limit_prefix[@]}" taskset -c "$mask" "$vitrine_bin" ;;
            nginx) start nginx "${limit_prefix[@]}" taskset -c "$mask" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" ;;
            h2o) start h2o "${limit_prefix[@]}" taskset -c "$mask" h2o -c "$tmp/h2o.conf" ;;
        esac
    done
    for s in "${servers[@]}"; do wait_ready "$s"; done
    server_cores=$k
}
stop_servers() {
    local s list=()
    for s in "${servers[@]}"; do list+=("${server_pid[$s]}"); done
    stop_pids "${list[@]}"
    local keep=() p
    for p in "${pids[@]}"; do [[ " ${list[*]} " == *" $p "* ]] || keep+=("$p"); done
    pids=("${keep[@]}")
}

if want slowdisk; then
    # shellcheck source=bench/slow-disk.sh
    . "$root/bench/slow-disk.sh"
    run_slow_disk
    exit 0
fi

# A server's process and all its descendants (nginx's workers).
family() {
    local p
    echo "$1"
    for p in $(pgrep -P "$1" || true); do family "$p"; done
}
# CPU time of a server and its workers, in clock ticks.
cpu_ticks() {
    local total=0 p v
    for p in $(family "$1"); do
        v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
rss_kib() {
    local total=0 p v
    for p in $(family "$1"); do
        v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
hz=$(getconf CLK_TCK)

start_servers "$cores"

# The page: Vitrine renders "/" once at start-up; the peers serve the same bytes as a file.
curl -s -o "$bench/page.html" --max-time 5 "$(url vitrine /)"
[[ -s $bench/page.html ]] || { echo "load.sh: vitrine answered no page for /" >&2; exit 1; }

# scenario -> path on Vitrine, path on the peers, extra wrk/curl header
declare -A path_v path_p header
path_v[small]=$small_path
path_v[medium]=/static/bench/medium.png
path_v[large]=/static/bench/large.png
path_v[range]=/static/bench/large.png
path_v[page]=/
path_v[close]=$small_path
path_v[listing]=/static/spicy/
path_v[catalogue]=/files
path_v[pipelined]=$small_path
path_v[many]=$small_path
path_v[limit]=$small_path
path_v[folder]=/static/images/
for s in "${!path_v[@]}"; do path_p[$s]=${path_v[$s]}; header[$s]=; done
header[glisting]=
header[gcatalogue]=
path_v[glisting]=/static/images/
path_v[gcatalogue]=/files
path_p[page]=/static/bench/page.html
path_p[catalogue]=/static/images/
header[range]="Range: $range_spec"
header[close]="Connection: close"
cat >"$tmp/pipelined.lua" <<'LUA'
-- 16 requests for the same path, written together; every answer counts.
init = function(args)
    local r = {}
    for i = 1, 16 do r[i] = wrk.format(nil, wrk.path) end
    req = table.concat(r)
end
request = function() return req end
LUA
path_for() { if [[ $2 == vitrine ]]; then echo "${path_v[$1]}"; else echo "${path_p[$1]}"; fi; }

# Every answer is checked before any figure counts: status, length, and the bytes for files (by
# hash) or every expected entry for listings and the catalogue.
check_answer() {
    local scenario=$1 server=$2 path hdr=() code body=$tmp/check.body head=$tmp/check.head
    path=$(path_for "$scenario" "$server")
    [[ -z ${header[$scenario]} ]] || hdr=(-H "${header[$scenario]}")
    code=$(curl -s -D "$head" -o "$body" -w '%{http_code}' --max-time 30 "${hdr[@]}" "$(url "$server" "$path")") || code=000
    python3 - "$scenario" "$server" "$code" "$head" "$body" "$site" "$path" "$range_spec" <<'EOF'
import hashlib, json, os, re, sys
scenario, server, code, head, body, site, path, range_spec = sys.argv[1:]
data = open(body, "rb").read()
headers = {}
for line in open(head, "rb").read().decode("latin-1").split("\r\n")[1:]:
    name, sep, value = line.partition(":")
    if sep:
        headers[name.strip().lower()] = value.strip()
def fail(msg):
    print(f"load.sh: {server} {scenario} ({path}): {msg}", file=sys.stderr)
    sys.exit(1)
want_code = "206" if scenario == "range" else "200"
if code != want_code:
    fail(f"status {code}, expected {want_code}")
if "content-length" in headers and int(headers["content-length"]) != len(data):
    fail(f"Content-Length {headers['content-length']} but {len(data)} bytes")
def same_file(expected):
    if len(data) != len(expected):
        fail(f"{len(data)} bytes, expected {len(expected)}")
    if hashlib.sha256(data).digest() != hashlib.sha256(expected).digest():
        fail("other bytes than the file's")
bench = f"{site}/static/bench"
if scenario in ("small", "close", "pipelined", "many"):
    same_file(open(f"{bench}/small.png", "rb").read())
elif scenario in ("medium", "large"):
    same_file(open(f"{bench}/{scenario}.png", "rb").read())
elif scenario == "range":
    first, last = map(int, range_spec.removeprefix("bytes=").split("-"))
    with open(f"{bench}/large.png", "rb") as f:
        f.seek(first)
        same_file(f.read(last - first + 1))
    if headers.get("content-range") != f"bytes {first}-{last}/{64 << 20}":
        fail(f"Content-Range {headers.get('content-range')!r}")
elif scenario == "page":
    same_file(open(f"{bench}/page.html", "rb").read())
else:
    folders = ["spicy"] if scenario == "listing" else ["images"]
    if scenario.endswith("catalogue") and server == "vitrine":
        folders = [f for f in ("images", "spicy", "ascii_art") if os.path.isdir(f"{site}/static/{f}")]
    text = data.decode("utf-8")
    if scenario.endswith("catalogue") and server in ("vitrine", "nginx"):
        found = set()
        def walk(v):
            if isinstance(v, str):
                found.add(v.rsplit("/", 1)[-1])
            elif isinstance(v, list):
                for x in v: walk(x)
            elif isinstance(v, dict):
                if "name" in v and isinstance(v["name"], str):
                    found.add(v["name"])
                for x in v.values(): walk(x)
        walk(json.loads(text))
    else:
        found = set(re.findall(r'href="(?:\./)?([^"/]+)"', text, re.I))
    for folder in folders:
        names = os.listdir(f"{site}/static/{folder}")
        missing = [n for n in names if n not in found]
        if missing:
            fail(f"{len(missing)} of {len(names)} entries of {folder} missing, e.g. {missing[0]}")
EOF
}

timeout_s=$((duration + 30))
raw=$tmp/raw.txt
: >"$raw"

# wrk's latencies in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { u = v; sub(/^[0-9.]+/, "", u); n = v + 0;
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.2f", n }'; }

# One wrk run; appends scenario|server|requests/s|p99 ms|server CPU µs per request|server CPU
# busy % of its cores|errors, where the CPU time is the server's own (user and system, all its
# workers) and errors are socket errors plus answers that were not 2xx or 3xx.
run_wrk() {
    local scenario=$1 server=$2 secs=$3 conns=64 threads=$wrk_threads path hdr=()
    # 64 answers of 64 MiB at once would each take seconds; fewer keep the link just as full.
    [[ $scenario != large ]] || { conns=16; threads=$heavy_threads; }
    [[ ${scenario%%[@+]*} != close ]] || threads=$heavy_threads
    # Many: 2,000 keep-alive connections, each asking in turn. Pipelined: 16 requests a time on
    # each connection, written at once (wrk counts every answer).
    [[ $scenario != many ]] || conns=2000
    # The newcomers at the descriptor limit, as many as were shut out when it was measured first.
    [[ $scenario != limit ]] || conns=16
    local script=()
    [[ ${scenario%%[@+]*} != pipelined ]] || script=(-s "$tmp/pipelined.lua")
    path=$(path_for "${scenario%%[@+]*}" "$server")
    [[ -z ${header[${scenario%%[@+]*}]} ]] || hdr=(-H "${header[${scenario%%[@+]*}]}")
    timeout "$timeout_s" "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s --latency \
        "${script[@]}" "${hdr[@]}" "$(url "$server" "$path")" 2>&1 || true
}
# When wrk stops, every connection still has a request in flight, and the server answers them:
# 64 catalogues or listings keep its cores busy for up to a second. Whoever is measured next on
# the same cores would pay for it (the tail of the next run's latency), so wait until the server
# has had a quiet tenth of a second.
settle() {
    local before after tries=0
    before=$(cpu_ticks "${server_pid[$1]}")
    while ((tries++ < 100)); do
        sleep 0.1
        after=$(cpu_ticks "${server_pid[$1]}")
        ((after == before)) && return
        before=$after
    done
}
measure() {
    local scenario=$1 server=$2 out=$tmp/wrk.out t0 t1 p99 rc
    t0=$(cpu_ticks "${server_pid[$server]}")
    run_wrk "$scenario" "$server" "$duration" >"$out"
    t1=$(cpu_ticks "${server_pid[$server]}")
    settle "$server"
    if ! kill -0 "${server_pid[$server]}" 2>/dev/null; then
        wait "${server_pid[$server]}" && rc=0 || rc=$?
        echo "load.sh: $server exited (status $rc) during $scenario:" >&2
        tail -20 "$tmp/$server.out" >&2
        exit 1
    fi
    p99=$(awk '$1 == "99%" { print $2 }' "$out")
    awk -v sc="$scenario" -v server="$server" -v ticks=$((t1 - t0)) -v hz="$hz" \
        -v secs="$duration" -v ncores="$server_cores" -v p99="$(to_ms "${p99:-0}")" '
        / requests in / { requests = $1 }
        /Requests\/sec:/ { rps = $2 }
        /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { errors += $5 }
        END {
            cpu = requests > 0 ? sprintf("%.1f", ticks / hz * 1e6 / requests) : "-"
            busy = sprintf("%.0f", ticks / hz / secs / ncores * 100)
            printf "%s|%s|%.0f|%s|%s|%s|%d\n", sc, server, rps, p99, cpu, busy, errors
        }' "$out" | tee -a "$raw"
}
warm_up() {
    [[ $smoke == 1 ]] && return
    run_wrk "$1" "$2" 1 >/dev/null
    settle "$2"
}

# Rounds alternate: every round measures every scenario on every server, so a burst of other work
# on the machine hits one round of each rather than every round of one.
plain=()
for s in small medium large range page close listing catalogue pipelined many; do want "$s" && plain+=("$s"); done
want idle && ! want small && plain=(small "${plain[@]}")

echo "load.sh: $cores server cores ($(cpu_mask "$cores")), wrk -t$wrk_threads -c64 on cores $wrk_cpus," \
    "${duration}s x $rounds rounds; scenarios: $scenarios"
for sc in "${plain[@]}"; do
    for s in "${servers[@]}"; do check_answer "$sc" "$s"; done
done
echo "answers checked"
for sc in "${plain[@]}"; do
    for s in "${servers[@]}"; do warm_up "$sc" "$s"; done
done
for ((round = 1; round <= rounds; round++)); do
    for sc in "${plain[@]}"; do
        for s in "${servers[@]}"; do measure "$sc" "$s"; done
    done
done

# Idle: 5,000 keep-alive connections, each after one answered request, held open on every server
# at once; server memory before and after, then small with them open.
declare -A idle_kib
if want idle; then
    idle_n=5000
    # Fresh servers, so that memory freed by earlier scenarios (big listings, many connections)
    # is not what the idle connections reuse.
    stop_servers
    start_servers "$cores"
    for s in "${servers[@]}"; do warm_up small "$s"; done
    # The same runs without the idle connections, just before, so that both see the same machine.
    for ((round = 1; round <= rounds; round++)); do
        for s in "${servers[@]}"; do measure "small+none" "$s"; done
    done
    hold=$((rounds * ${#servers[@]} * (duration + 2) + 120))
    idle_pids=()
    for s in "${servers[@]}"; do
        sleep 1
        before=$(rss_kib "${server_pid[$s]}")
        rm -f "$tmp/idle-$s.ready"
        python3 "$root/bench/idle.py" 127.0.0.1 "$(port_of "$s")" "$small_path" "$idle_n" \
            "$tmp/idle-$s.ready" "$hold" 2>"$tmp/idle-$s.err" &
        idle_pids+=($!)
        for _ in $(seq 900); do
            [[ -s $tmp/idle-$s.ready ]] && break
            kill -0 "${idle_pids[-1]}" 2>/dev/null || break
            sleep 0.1
        done
        if [[ ! -s $tmp/idle-$s.ready ]]; then
            echo "load.sh: $s: the idle connections did not open:" >&2
            cat "$tmp/idle-$s.err" >&2
            exit 1
        fi
        sleep 1
        after=$(rss_kib "${server_pid[$s]}")
        idle_kib[$s]=$(awk -v a="$after" -v b="$before" -v n="$idle_n" 'BEGIN { printf "%.2f", (a - b) / n }')
        echo "idle|$s|RSS $before KiB -> $after KiB with $idle_n idle connections: ${idle_kib[$s]} KiB each"
    done
    for ((round = 1; round <= rounds; round++)); do
        for s in "${servers[@]}"; do measure "small+idle" "$s"; done
    done
    idle_failed=0
    for p in "${idle_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${idle_pids[@]}"; do wait "$p" || idle_failed=1; done
    if [[ $idle_failed == 1 ]]; then
        cat "$tmp"/idle-*.err >&2
        echo "load.sh: a server dropped idle connections while they were held" >&2
        exit 1
    fi
fi

# Scaling: small with the servers on 1, 2 and 4 cores (as many workers), wrk unchanged.
if want scaling; then
    for k in "${scale_set[@]}"; do
        stop_servers
        start_servers "$k"
        for s in "${servers[@]}"; do check_answer small "$s"; warm_up small "$s"; done
        for ((round = 1; round <= rounds; round++)); do
            for s in "${servers[@]}"; do measure "small@$k" "$s"; done
        done
    done
fi
# Floor: small and pipelined against a server that does no work (the same canned 4 KiB answer for
# every head, on the system calls Vitrine makes), on the same cores, alternating with Vitrine.
if want floor; then
    # After scaling the servers may be on other cores than the floor's.
    if [[ $server_cores != "$cores" ]]; then
        stop_servers
        start_servers "$cores"
    fi
    start floor taskset -c "$(cpu_mask "$cores")" "$floor_bin" "$floor_port" "$cores"
    for _ in $(seq 50); do curl -s -o /dev/null --max-time 1 "$(url floor /)" && break; sleep 0.1; done
    for sc in small pipelined; do for s in vitrine floor; do warm_up "$sc+floor" "$s"; done; done
    for ((round = 1; round <= rounds; round++)); do
        for sc in small pipelined; do
            for s in vitrine floor; do measure "$sc+floor" "$s"; done
        done
    done
    stop_pids "${server_pid[floor]}"
fi

# Growth: Vitrine alone, in a site whose images folder holds n entries (and no other folder), so
# that the listing of that folder and the catalogue both cover n entries. One site at a time, so
# these runs are in sequence rather than alternating.
growth_set=(1000 10000 100000)
if want growth; then
    stop_servers
    all_servers=("${servers[@]}")
    servers=(vitrine)
    main_site=$site
    for n in "${growth_set[@]}"; do
        site=$tmp/growth-$n
        mkdir -p "$site/static/bench"
        cp -r "$root/example/templates" "$site/"
        cp "$bench/small.png" "$site/static/bench/"
        python3 -c 'import os, sys
d = sys.argv[1] + "/static/images"; os.makedirs(d)
for i in range(1, int(sys.argv[2]) + 1):
    open(f"{d}/photo-{i:06d}.jpg", "w").write(f"images {i}\n")' "$site" "$n"
        start_servers "$cores"
        for sc in glisting gcatalogue; do
            check_answer "$sc" vitrine
            warm_up "$sc" vitrine
            for ((round = 1; round <= rounds; round++)); do measure "$sc@$n" vitrine; done
        done
        stop_servers
        rm -rf "$site"
    done
    site=$main_site
    servers=("${all_servers[@]}")
fi

# A site of its own for one curve's point: templates, the small file, and an images folder of n
# entries (and no other folder).
make_site() { # folder entries
    mkdir -p "$1/static/bench"
    cp -r "$root/example/templates" "$1/"
    cp "$bench/small.png" "$1/static/bench/"
    python3 -c 'import os, sys
d = sys.argv[1] + "/static/images"; os.makedirs(d)
for i in range(1, int(sys.argv[2]) + 1):
    open(f"{d}/photo-{i:06d}.jpg", "w").write(f"images {i}\n")' "$1" "$2"
}

# Folders: the listing of one folder of 100, 1,000, 10,000 and 100,000 entries on the three
# servers, all as HTML, alternating between them at each size.
folder_set=(100 1000 10000 100000)
if want folders; then
    stop_servers
    main_site=$site
    nginx_json=0
    for n in "${folder_set[@]}"; do
        site=$tmp/folders-$n
        make_site "$site" "$n"
        start_servers "$cores"
        for s in "${servers[@]}"; do check_answer folder "$s"; warm_up "folder@$n" "$s"; done
        for ((round = 1; round <= rounds; round++)); do
            for s in "${servers[@]}"; do measure "folder@$n" "$s"; done
        done
        stop_servers
        rm -rf "$site"
    done
    nginx_json=1
    site=$main_site
fi

# Readers that do not read: 64 clients ask for the catalogue of a 300,000-entry folder (the
# peers: their listing of it, nginx's as JSON) and read nothing. Each server's RSS before and once
# it has gone quiet with them; then, alone, the time to the answer's first byte over its total.
declare -A readers_before readers_after readers_first
readers_n=300000
if want readers; then
    stop_servers
    main_site=$site
    site=$tmp/readers
    make_site "$site" "$readers_n"
    start_servers "$cores"
    for s in "${servers[@]}"; do check_answer catalogue "$s"; done
    for s in "${servers[@]}"; do
        path=$(path_for catalogue "$s")
        # The first byte's share of the whole answer, median of three, each server alone.
        readers_first[$s]=$(for _ in 1 2 3; do
            curl -s -o /dev/null --max-time 60 -w '%{time_starttransfer} %{time_total}\n' "$(url "$s" "$path")"
        done | awk '{ r[NR] = $2 > 0 ? $1 / $2 * 100 : 0 } END {
            for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
            printf "%.0f", r[2] }')
        sleep 1
        readers_before[$s]=$(rss_kib "${server_pid[$s]}")
        rm -f "$tmp/readers-$s.ready"
        python3 "$root/bench/readers.py" 127.0.0.1 "$(port_of "$s")" "$path" 64 "$tmp/readers-$s.ready" 120 &
        reader_pid=$!
        for _ in $(seq 600); do [[ -s $tmp/readers-$s.ready ]] && break; sleep 0.1; done
        settle "$s"
        sleep 1
        readers_after[$s]=$(rss_kib "${server_pid[$s]}")
        echo "readers|$s|RSS ${readers_before[$s]} KiB -> ${readers_after[$s]} KiB with 64 readers that do not read;" \
            "first byte at ${readers_first[$s]} % of the answer's time"
        kill "$reader_pid" 2>/dev/null || true
        wait "$reader_pid" 2>/dev/null || true
    done
    stop_servers
    rm -rf "$site"
    site=$main_site
fi

# The descriptor limit: each server alone under an open-file limit of L, holding L - 52 idle
# keep-alive connections (each answered once), then 16 new clients on small for the run.
declare -A limit_held limit_closed
limit_fds=${BENCH_LIMIT_FDS:-20000}
if want limit; then
    ((limit_fds <= $(ulimit -Hn))) || limit_fds=$(ulimit -Hn)
    limit_hold=$((limit_fds - 52))
    stop_servers
    all_servers=("${servers[@]}")
    limit_prefix=(prlimit "--nofile=$limit_fds:$limit_fds")
    nginx_nofile=$limit_fds
    for s in "${all_servers[@]}"; do
        servers=("$s")
        start_servers "$cores"
        check_answer small "$s"
        warm_up small "$s"
        rm -f "$tmp/limit-$s.ready" "$tmp/limit-$s.closed"
        python3 "$root/bench/idle.py" 127.0.0.1 "$(port_of "$s")" "$small_path" "$limit_hold" \
            "$tmp/limit-$s.ready" $((rounds * (duration + 2) + 120)) "$tmp/limit-$s.closed" 2>"$tmp/limit-$s.err" &
        holder=$!
        for _ in $(seq 900); do
            [[ -s $tmp/limit-$s.ready ]] && break
            kill -0 "$holder" 2>/dev/null || break
            sleep 0.1
        done
        limit_held[$s]=$(cat "$tmp/limit-$s.ready" 2>/dev/null || echo "none: $(tail -1 "$tmp/limit-$s.err")")
        for ((round = 1; round <= rounds; round++)); do measure limit "$s"; done
        kill "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
        limit_closed[$s]=$(cat "$tmp/limit-$s.closed" 2>/dev/null || echo "-")
        echo "limit|$s|limit $limit_fds, held ${limit_held[$s]} of $limit_hold, ${limit_closed[$s]} closed by the server"
        stop_servers
    done
    limit_prefix=()
    nginx_nofile=65536
    servers=("${all_servers[@]}")
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
read -r busy1 idle1 steal1 < <(cpu_stat)
machine=$(awk -v b=$((busy1 - busy0)) -v i=$((idle1 - idle0)) -v s=$((steal1 - steal0)) 'BEGIN {
    t = b + i + s; if (t == 0) t = 1
    printf "machine busy %.0f%%, stolen by the hypervisor %.0f%% (all cores, whole run, this benchmark included)", b / t * 100, s / t * 100 }')
elapsed=$(($(date +%s) - started))

# Per scenario and server: the median of the rounds, their spread ((max - min) / median), and the
# median p99, CPU per request and CPU busy.
summary=$tmp/summary.txt
awk -F'|' '
    function median(arr, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && arr[j - 1] > arr[j]; j--) { t = arr[j]; arr[j] = arr[j - 1]; arr[j - 1] = t }
        return n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
    }
    {
        key = $1 "|" $2
        if (!(key in count)) order[++keys] = key
        n = ++count[key]
        rps[key, n] = $3; p99[key, n] = $4; cpu[key, n] = $5; busy[key, n] = $6; err[key] += $7
    }
    END {
        for (k = 1; k <= keys; k++) {
            key = order[k]; n = count[key]
            lo = hi = rps[key, 1]
            for (i = 1; i <= n; i++) {
                a[i] = rps[key, i]; b[i] = p99[key, i]; c[i] = cpu[key, i]; d[i] = busy[key, i]
                if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i]
            }
            m = median(a, n)
            spread = m > 0 ? (hi - lo) / m * 100 : 0
            printf "%s|%.0f|%.0f|%.2f|%.1f|%.0f|%d\n", key, m, spread, median(b, n), median(c, n), median(d, n), err[key]
        }
    }' "$raw" >"$summary"

table=$tmp/table.md
label() {
    case $1 in
        small) echo "small: 4 KiB file, keep-alive" ;;
        medium) echo "medium: 256 KiB file" ;;
        large) echo "large: 64 MiB file" ;;
        range) echo "range: 4,000 bytes of 64 MiB" ;;
        page) echo "page / (peers: the same HTML as a file)" ;;
        close) echo "close: Connection: close, small" ;;
        pipelined) echo "pipelined: small, 16 requests a time per connection" ;;
        many) echo "many: small on 2,000 keep-alive connections" ;;
        listing) echo "listing: 1,000 entries" ;;
        catalogue) echo "catalogue: 11,100 entries (peers: listing of 10,000)" ;;
        small+idle) echo "small with 5,000 idle connections open" ;;
        small+none) echo "small just before opening them (fresh servers)" ;;
        small@*) echo "scaling: small on ${1#small@} core(s)" ;;
        glisting@*) echo "growth: listing of ${1#glisting@} entries" ;;
        gcatalogue@*) echo "growth: catalogue of ${1#gcatalogue@} entries" ;;
        small+floor) echo "floor: small beside a server that does no work" ;;
        pipelined+floor) echo "floor: pipelined beside a server that does no work" ;;
        folder@*) echo "folders: listing of ${1#folder@} entries" ;;
        limit) echo "limit: 16 new clients on small, $limit_hold idle held under a limit of $limit_fds" ;;
    esac
}
{
    echo "| scenario | server | requests/s | spread | p99 ms | server CPU µs/req | server CPU busy | errors |"
    echo "|---|---|--:|--:|--:|--:|--:|--:|"
    while IFS='|' read -r sc s rps spread p99 cpu busy errors; do
        echo "| $(label "$sc") | $s | $rps | ${spread}% | $p99 | $cpu | ${busy}% | $errors |"
    done <"$summary"
} >"$table"

ratios=$tmp/ratios.md
get() { awk -F'|' -v k="$1|$2" -v f="$3" '$1 "|" $2 == k { print $f }' "$summary"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
if [[ $smoke == 0 ]]; then
    {
        echo "Requests/s of Vitrine over the peer's, then the peer's server CPU per request over Vitrine's"
        echo "(above 1: Vitrine does the same work with less CPU; steadier on a busy machine)."
        echo
        echo "| scenario | Vitrine / h2o | Vitrine / nginx | p99 ms Vitrine / h2o / nginx | CPU/req h2o / Vitrine | CPU/req nginx / Vitrine |"
        echo "|---|--:|--:|--:|--:|--:|"
        for sc in "${plain[@]}" $(want idle && echo small+none small+idle) $(want scaling && printf 'small@%s ' "${scale_set[@]}"); do
            v=$(get "$sc" vitrine 3)
            echo "| $(label "$sc") | $(ratio "$v" "$(get "$sc" h2o 3)") | $(ratio "$v" "$(get "$sc" nginx 3)") |" \
                "$(get "$sc" vitrine 5) / $(get "$sc" h2o 5) / $(get "$sc" nginx 5) |" \
                "$(ratio "$(get "$sc" h2o 6)" "$(get "$sc" vitrine 6)") | $(ratio "$(get "$sc" nginx 6)" "$(get "$sc" vitrine 6)") |"
        done
        if want idle; then
            echo
            echo "| idle: 5,000 keep-alive connections | vitrine | h2o | nginx |"
            echo "|---|--:|--:|--:|"
            echo "| server memory per connection, KiB | ${idle_kib[vitrine]} | ${idle_kib[h2o]} | ${idle_kib[nginx]} |"
            row="| small with them open / small without |"
            for s in vitrine h2o nginx; do row+=" $(ratio "$(get small+idle "$s" 3)" "$(get small+none "$s" 3)") |"; done
            echo "$row"
        fi
        if want scaling; then
            echo
            echo "| scaling of small: requests/s over (cores x requests/s on 1 core) | vitrine | h2o | nginx |"
            echo "|---|--:|--:|--:|"
            for k in "${scale_set[@]}"; do
                row="| $k core(s) |"
                for s in vitrine h2o nginx; do
                    row+=" $(awk -v a="$(get "small@$k" "$s" 3)" -v b="$(get small@1 "$s" 3)" -v k="$k" \
                        'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / (k * b) }') |"
                done
                echo "$row"
            done
        fi
        if want floor; then
            echo
            echo "| floor: Vitrine over the server that does no work | requests/s | server CPU per request, floor / Vitrine |"
            echo "|---|--:|--:|"
            for sc in small pipelined; do
                echo "| $sc | $(ratio "$(get "$sc+floor" vitrine 3)" "$(get "$sc+floor" floor 3)") |" \
                    "$(ratio "$(get "$sc+floor" floor 6)" "$(get "$sc+floor" vitrine 6)") |"
            done
        fi
        if want folders; then
            echo
            echo "| folders: listing of n entries | Vitrine / h2o | Vitrine / nginx | p99 ms Vitrine / h2o / nginx | Vitrine's CPU per entry, ns |"
            echo "|---|--:|--:|--:|--:|"
            for n in "${folder_set[@]}"; do
                v=$(get "folder@$n" vitrine 3)
                echo "| $n | $(ratio "$v" "$(get "folder@$n" h2o 3)") | $(ratio "$v" "$(get "folder@$n" nginx 3)") |" \
                    "$(get "folder@$n" vitrine 5) / $(get "folder@$n" h2o 5) / $(get "folder@$n" nginx 5) |" \
                    "$(awk -v c="$(get "folder@$n" vitrine 6)" -v n="$n" 'BEGIN { if (c == "") print "-"; else printf "%.0f", c * 1000 / n }') |"
            done
        fi
        if want readers; then
            echo
            echo "| readers: 64 clients ask for $readers_n entries and read nothing | vitrine | h2o | nginx |"
            echo "|---|--:|--:|--:|"
            row="| server RSS before, KiB |"; for s in vitrine h2o nginx; do row+=" ${readers_before[$s]:--} |"; done; echo "$row"
            row="| server RSS with them, KiB |"; for s in vitrine h2o nginx; do row+=" ${readers_after[$s]:--} |"; done; echo "$row"
            row="| first byte, % of the answer's time (one client alone) |"; for s in vitrine h2o nginx; do row+=" ${readers_first[$s]:--} |"; done; echo "$row"
        fi
        if want limit; then
            echo
            echo "| limit: open files $limit_fds, $limit_hold idle connections | vitrine | h2o | nginx |"
            echo "|---|--:|--:|--:|"
            row="| idle connections held |"; for s in vitrine h2o nginx; do row+=" ${limit_held[$s]:--} |"; done; echo "$row"
            row="| of them closed by the server meanwhile |"; for s in vitrine h2o nginx; do row+=" ${limit_closed[$s]:--} |"; done; echo "$row"
            row="| 16 new clients, requests/s |"; for s in vitrine h2o nginx; do row+=" $(get limit "$s" 3) |"; done; echo "$row"
        fi
        if want growth; then
            echo
            echo "| growth (Vitrine) | entries | server CPU µs/req | per entry, ns | over 1,000 entries, per entry |"
            echo "|---|--:|--:|--:|--:|"
            for sc in glisting gcatalogue; do
                base=$(get "$sc@${growth_set[0]}" vitrine 6)
                for n in "${growth_set[@]}"; do
                    echo "| ${sc#g} | $n | $(get "$sc@$n" vitrine 6) |" \
                        "$(awk -v c="$(get "$sc@$n" vitrine 6)" -v n="$n" -v b="$base" -v n0="${growth_set[0]}" \
                            'BEGIN { if (c == "" || b + 0 == 0) print "- | -"; else printf "%.0f | %.2f", c * 1000 / n, (c / n) / (b / n0) }') |"
                done
            done
        fi
    } >"$ratios"
fi

echo
cat "$table"
[[ $smoke == 1 ]] || { echo; cat "$ratios"; }
echo
echo "load average before $load_before, after $load_after; $machine; ${elapsed}s"

if [[ $smoke == 1 ]]; then
    while IFS='|' read -r sc s rps _ _ _ _ errors; do
        if [[ $rps == 0 || $errors != 0 ]]; then
            echo "load.sh: smoke run failed: $s $sc served $rps requests/s with $errors errors" >&2
            exit 1
        fi
    done <"$summary"
    echo "smoke run passed"
    exit 0
fi

nginx_version=$(nginx -v 2>&1 | sed 's/.*: //')
h2o_version=$(h2o --version 2>&1 | head -1)
wrk_version=$( (wrk -v 2>&1 || true) | head -1 | awk '{print $1, $2}')
section=$tmp/section.md
{
    echo "<!-- load.sh: begin -->"
    echo "## Latest run ($(date -u '+%Y-%m-%d %H:%M UTC'), ${elapsed}s)"
    echo
    echo "- command: \`bench/load.sh${args[*]:+ ${args[*]}}\`"
    echo "- machine: $ncpu cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), kernel $(uname -r);"
    echo "  load average before $load_before, after $load_after; $machine"
    echo "- servers on cores $(cpu_mask "$cores") ($cores workers/threads/event loops each);"
    echo "  wrk ($wrk_version) -t$wrk_threads -c64 --latency on cores $wrk_cpus (large: -t$heavy_threads -c16, close: -t$heavy_threads), ${duration}s per run,"
    echo "  a 1 s warm-up, then $rounds alternating rounds; each cell is the median of the rounds,"
    echo "  spread is (max - min) / median of requests/s"
    if [[ -n ${BENCH_VITRINE:-} ]]; then
        echo "- Vitrine: binary $(basename "$(dirname "$vitrine_bin")")/$(basename "$vitrine_bin")"
    else
        echo "- Vitrine: $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?') (Release), one event loop per core of its affinity mask"
    fi
    echo "- $nginx_version: worker_processes $cores, sendfile on, tcp_nopush on, access_log off,"
    echo "  keepalive_requests 100000000, autoindex on (autoindex_format json for the 10,000-entry folder),"
    echo "  no open_file_cache"
    echo "- h2o $h2o_version: num-threads $cores, max-connections 65536, file.dirlisting ON, no access log"
    echo "- network: loopback 127.0.0.1$([[ ${BENCH_NETNS:-0} == 1 ]] && echo ' in a private network namespace')"
    echo
    cat "$table"
    echo
    cat "$ratios"
    echo "<!-- load.sh: end -->"
} >"$section"

# Only the section between the markers is replaced; notes around it stay.
if [[ -f $results ]] && grep -q '<!-- load.sh: begin -->' "$results"; then
    awk -v section="$section" '
        /<!-- load.sh: begin -->/ { while ((getline line < section) > 0) print line; skip = 1; next }
        /<!-- load.sh: end -->/ { skip = 0; next }
        !skip { print }' "$results" >"$tmp/results.new"
    cp "$tmp/results.new" "$results"
else
    { echo "# Load benchmark"; echo; cat "$section"; } >"$results"
fi
echo "written to $results"
