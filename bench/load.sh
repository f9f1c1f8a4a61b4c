#!/usr/bin/env bash
# Side-by-side load benchmark on loopback: Vitrine, nginx and h2o serve the same folder and wrk
# drives each in turn; prints a table and writes it into bench/results.md.
#
# Settings (environment): BENCH_DURATION (10s), BENCH_CONNECTIONS ("64 512"), BENCH_WRK_THREADS (2),
# BENCH_ROUNDS (3; the table keeps each cell's median), BENCH_SERVER_CPUS (cores given to the
# servers, and so their worker count; default below), BENCH_RESULTS (bench/results.md),
# VITRINE_BUILD_DIR (build-bench), BENCH_VITRINE (a vitrine binary to measure instead of
# building one, e.g. an older build to compare with).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VITRINE_BUILD_DIR:-$root/build-bench}
results=${BENCH_RESULTS:-$root/bench/results.md}
duration=${BENCH_DURATION:-10s}
read -r -a connections <<<"${BENCH_CONNECTIONS:-64 512}"
wrk_threads=${BENCH_WRK_THREADS:-2}
rounds=${BENCH_ROUNDS:-3}
vitrine_bin=$build/vitrine
[[ -z ${BENCH_VITRINE:-} ]] || vitrine_bin=$(realpath "$BENCH_VITRINE")
vitrine_port=8080
nginx_port=8081
h2o_port=8082

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

install_tools() {
    local missing=()
    command -v wrk >/dev/null || missing+=(wrk)
    command -v nginx >/dev/null || missing+=(nginx-light)
    command -v h2o >/dev/null || missing+=(h2o)
    command -v curl >/dev/null || missing+=(curl)
    command -v ip >/dev/null || missing+=(iproute2)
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
    VITRINE_BROWSER_TESTS=0 "$root/scripts/install-deps.sh"
    # GCC 12 at -O3 reports false -Wrestrict warnings inside std::string, so they stay warnings here.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVITRINE_TESTS=OFF -DVITRINE_WERROR=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target vitrine
}

port_busy() { ss -Htln "sport = :$1" | grep -q .; }

# Stage one: everything that needs the outside world, then the measurement itself, isolated.
if [[ ${1:-} != --inside ]]; then
    install_tools
    [[ -n ${BENCH_VITRINE:-} ]] || build_vitrine
    if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
        BENCH_NETNS=1 exec unshare -n bash "$0" --inside
    fi
    for p in $vitrine_port $nginx_port $h2o_port; do
        if port_busy "$p"; then
            echo "load.sh: port $p is in use and no private network namespace is available" >&2
            exit 1
        fi
    done
    BENCH_NETNS=0 exec bash "$0" --inside
fi

if [[ ${BENCH_NETNS:-0} == 1 ]]; then
    ip link set lo up
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-load-XXXXXX")
# Started as root, nginx and h2o serve as "nobody", who must be able to read the site.
chmod 755 "$tmp"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Cores: the servers take the first ones, wrk the rest, so neither steals the other's time. The
# servers get few, so that they and not wrk are what is measured: two wrk threads answered by
# four server cores already reach wrk's own limit for small files.
ncpu=$(nproc)
if [[ $ncpu -ge 4 ]]; then
    server_n=${BENCH_SERVER_CPUS:-$((ncpu >= 8 ? 2 : 1))}
    ((server_n >= 1 && server_n < ncpu)) || server_n=1
    server_cpus="0-$((server_n - 1))"
    wrk_cpus="$server_n-$((ncpu - 1))"
    workers=$server_n
    pin_server=(taskset -c "$server_cpus")
    pin_wrk=(taskset -c "$wrk_cpus")
    pinning="servers on cores $server_cpus ($workers workers/threads each), wrk on cores $wrk_cpus"
else
    workers=$ncpu
    pin_server=()
    pin_wrk=()
    pinning="not pinned (fewer than 4 cores); $workers workers/threads each"
fi

# The site: the example templates and media, plus the files measured.
site=$tmp/site
mkdir -p "$site"
cp -r "$root/example/templates" "$root/example/static" "$site/"
mkdir -p "$site/static/images" "$site/static/listing"
head -c 4096 /dev/urandom >"$site/static/images/bench-4k.png"
head -c $((1 << 20)) /dev/urandom >"$site/static/images/bench-1m.png"
for i in $(seq -w 1 100); do printf 'file %s\n' "$i" >"$site/static/listing/file-$i.txt"; done

mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 75s;
    keepalive_requests 100000000;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
        location /static/ { autoindex on; }
    }
}
EOF

# h2o has no sendfile switch; it keeps connections alive by default and logs nothing without
# an access-log entry.
cat >"$tmp/h2o.conf" <<EOF
num-threads: $workers
error-log: $tmp/h2o-error.log
http1-request-timeout: 75
hosts:
  default:
    listen:
      host: 127.0.0.1
      port: $h2o_port
    paths:
      /static:
        file.dir: $site/static
        file.dirlisting: ON
EOF

declare -A server_pid
start() {
    local name=$1
    shift
    "$@" >"$tmp/$name.out" 2>&1 &
    pids+=($!)
    server_pid[$name]=$!
}

start vitrine bash -c 'cd "$1" && shift && exec "$@"' - "$site" "${pin_server[@]}" "$vitrine_bin"
start nginx "${pin_server[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
start h2o "${pin_server[@]}" h2o -c "$tmp/h2o.conf"

# CPU time of a server and its worker processes, in clock ticks.
cpu_ticks() {
    local total=0 p v
    for p in "$1" $(pgrep -P "$1" || true); do
        v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
hz=$(getconf CLK_TCK)

url() { echo "http://127.0.0.1:$1$2"; }

wait_ready() {
    local name=$1 port=$2
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 1 "$(url "$port" /static/)" && return 0
        sleep 0.1
    done
    echo "load.sh: $name did not start on port $port:" >&2
    cat "$tmp/$name.out" >&2
    exit 1
}
wait_ready vitrine $vitrine_port
wait_ready nginx $nginx_port
wait_ready h2o $h2o_port

# label|path|servers
rows=(
    "4 KiB file|/static/images/bench-4k.png|vitrine nginx h2o"
    "1 MiB file|/static/images/bench-1m.png|vitrine nginx h2o"
    "listing, 100 files|/static/listing/|vitrine nginx h2o"
    "page /|/|vitrine"
    "catalogue /files|/files|vitrine"
)

port_of() {
    case $1 in
        vitrine) echo $vitrine_port ;;
        nginx) echo $nginx_port ;;
        h2o) echo $h2o_port ;;
    esac
}

# Every server must answer 200 with the same bytes for the files before any figure counts.
for row in "${rows[@]}"; do
    IFS='|' read -r label path servers <<<"$row"
    for s in $servers; do
        code=$(curl -s -o "$tmp/check" -w '%{http_code}' --max-time 5 "$(url "$(port_of "$s")" "$path")")
        if [[ $code != 200 ]]; then
            echo "load.sh: $s answered $code for $path" >&2
            exit 1
        fi
        if [[ $path == /static/images/* ]] && ! cmp -s "$tmp/check" "$site$path"; then
            echo "load.sh: $s sent other bytes for $path" >&2
            exit 1
        fi
    done
done

timeout_s=$((${duration%s} + 30))
raw=$tmp/raw.txt
: >"$raw"

# One wrk run; keeps label|server|conns|requests/s|p50|p99|transfer/s|CPU us per request|errors,
# where the CPU time is the server's own (user and system, all its workers) and errors are
# socket errors plus answers that were not 2xx or 3xx. Requests/s depends on wrk getting its
# share of the machine; the CPU time per request much less so.
measure() {
    local label=$1 server=$2 conns=$3 path=$4 out=$tmp/wrk.out t0 t1
    t0=$(cpu_ticks "${server_pid[$server]}")
    timeout "$timeout_s" "${pin_wrk[@]}" wrk -t"$wrk_threads" -c"$conns" -d"$duration" --latency \
        "$(url "$(port_of "$server")" "$path")" >"$out" 2>&1 || true
    t1=$(cpu_ticks "${server_pid[$server]}")
    awk -v label="$label" -v server="$server" -v conns="$conns" -v ticks=$((t1 - t0)) -v hz="$hz" '
        / requests in / { requests = $1 }
        /Requests\/sec:/ { rps = $2 }
        /Transfer\/sec:/ { tps = $2 }
        $1 == "50%" { p50 = $2 }
        $1 == "99%" { p99 = $2 }
        /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { errors += $5 }
        END {
            cpu = requests > 0 ? sprintf("%.1f", ticks / hz * 1e6 / requests) : "-"
            printf "%s|%s|%s|%.0f|%s|%s|%s|%s|%d\n", label, server, conns, rps, p50, p99, tps, cpu, errors
        }' "$out" |
        tee -a "$raw"
}

echo "wrk -t$wrk_threads -d$duration --latency, $rounds round(s); $pinning"
for row in "${rows[@]}"; do
    IFS='|' read -r label path servers <<<"$row"
    for s in $servers; do
        # A short warm-up so that caches and lazily built tables are in place.
        timeout "$timeout_s" "${pin_wrk[@]}" wrk -t"$wrk_threads" -c"${connections[0]}" -d1s \
            "$(url "$(port_of "$s")" "$path")" >/dev/null 2>&1 || true
    done
done
# Rounds are interleaved, so that a burst of other work on the machine hits one round of
# every server rather than every round of one.
for ((round = 1; round <= rounds; round++)); do
    for row in "${rows[@]}"; do
        IFS='|' read -r label path servers <<<"$row"
        for c in "${connections[@]}"; do
            for s in $servers; do measure "$label" "$s" "$c" "$path"; done
        done
    done
done

# Each cell is the round with the median requests/s, in the order measured.
table=$tmp/table.md
{
    echo "| target | server | conns | requests/s | p50 | p99 | transfer/s | server CPU µs/req | errors |"
    echo "|---|---|--:|--:|--:|--:|--:|--:|--:|"
    awk -F'|' '
        {
            key = $1 "|" $2 "|" $3
            if (!(key in count)) order[++keys] = key
            n = ++count[key]
            rps[key, n] = $4 + 0
            line[key, n] = $0
        }
        END {
            for (k = 1; k <= keys; k++) {
                key = order[k]
                n = count[key]
                for (i = 1; i <= n; i++) idx[i] = i
                for (i = 2; i <= n; i++)
                    for (j = i; j > 1 && rps[key, idx[j - 1]] > rps[key, idx[j]]; j--) {
                        t = idx[j]; idx[j] = idx[j - 1]; idx[j - 1] = t
                    }
                split(line[key, idx[int((n + 1) / 2)]], f, "|")
                printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]
            }
        }' "$raw"
} >"$table"
echo
cat "$table"

nginx_version=$(nginx -v 2>&1 | sed 's/.*: //')
h2o_version=$(h2o --version 2>&1 | head -1)
wrk_version=$( (wrk -v 2>&1 || true) | head -1 | awk '{print $1, $2}')
section=$tmp/section.md
{
    echo "<!-- load.sh: begin -->"
    echo "## Latest run ($(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), kernel $(uname -r)"
    echo "- load generator: $wrk_version, -t$wrk_threads -d$duration --latency, connections ${connections[*]};"
    echo "  each cell is the median of $rounds round(s) by requests/s"
    echo "- $pinning"
    if [[ -n ${BENCH_VITRINE:-} ]]; then
        echo "- servers: Vitrine binary $(basename "$(dirname "$vitrine_bin")")/$(basename "$vitrine_bin"),"
    else
        echo "- servers: Vitrine $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?') (Release),"
    fi
    echo "  $nginx_version (sendfile on, access log off, keep-alive), $h2o_version (access log off, keep-alive)"
    echo "- network: loopback 127.0.0.1$([[ ${BENCH_NETNS:-0} == 1 ]] && echo ' in a private network namespace')"
    echo
    cat "$table"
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
