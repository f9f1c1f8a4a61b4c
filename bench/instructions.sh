#!/usr/bin/env bash
# User-space instructions per request of one or more Vitrine builds, counted by callgrind: unlike
# CPU time, the count hardly moves when other work shares the machine, so it can tell two builds
# apart by a few per cent where bench/load.sh and bench/profile.sh cannot.
#
# bench/instructions.sh [--path PATH] [--header "NAME: VALUE"] [--top N] BINARY...
#
#   --path PATH      what wrk asks for (/static/bench/small.png, a 4 KiB file; the site also has
#                    /static/bench/large.png, 64 MiB, and the page at /)
#   --header H       a header for every request, e.g. "Range: bytes=1000000-1003999"
#   --top N          also print the N functions that execute the most instructions themselves
#
# One event loop (the server is pinned to one core), wrk -t1 -c4 for a warm-up, then the counts
# are zeroed and 4 s of requests counted. Kernel time is not counted: bench/profile.sh has it.
# A string instruction (rep movs, rep stos) counts once per byte it moves, so a large memcpy or
# memset weighs more here than in time.
# Needs valgrind and wrk; runs in a private network namespace when root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
args=("$@")
inside=0
path=/static/bench/small.png
header=
top=0
bins=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --inside) inside=1 ;;
        --path) path=$2; shift ;;
        --header) header=$2; shift ;;
        --top) top=$2; shift ;;
        -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "instructions.sh: unknown argument $1" >&2; exit 2 ;;
        *) bins+=("$(realpath "$1")") ;;
    esac
    shift
done
((${#bins[@]})) || { echo "instructions.sh: name at least one vitrine binary" >&2; exit 2; }
for b in "${bins[@]}"; do [[ -x $b ]] || { echo "instructions.sh: $b is not executable" >&2; exit 2; }; done

if [[ $inside == 0 ]]; then
    for t in wrk valgrind callgrind_control callgrind_annotate; do
        command -v "$t" >/dev/null || { echo "instructions.sh: $t is missing" >&2; exit 1; }
    done
    if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
        exec unshare -n bash "$0" --inside "${args[@]}"
    fi
    exec bash "$0" --inside "${args[@]}"
fi
ip link set lo up 2>/dev/null || true

ncpu=$(nproc)
((ncpu >= 2)) || { echo "instructions.sh: needs 2 cores (server and wrk)" >&2; exit 2; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vitrine-instructions-XXXXXX")
vpid=
cleanup() {
    [[ -z $vpid ]] || { kill "$vpid" 2>/dev/null || true; wait "$vpid" 2>/dev/null || true; }
    rm -rf "$tmp"
}
trap cleanup EXIT

site=$tmp/site
mkdir -p "$site/static/bench" "$site/static/spicy" "$site/static/images" "$site/static/ascii_art"
cp -r "$root/example/templates" "$site/"
head -c 4096 /dev/urandom >"$site/static/bench/small.png"
head -c $((64 << 20)) /dev/urandom >"$site/static/bench/large.png"
url=http://127.0.0.1:8080$path
wrk_run() {
    taskset -c "1-$((ncpu - 1))" wrk -t1 -c4 -d"$1s" ${header:+-H "$header"} "$url" >"$tmp/wrk.out" 2>&1
    awk '/ requests in / { print $1 }' "$tmp/wrk.out"
}

for bin in "${bins[@]}"; do
    (cd "$site" && exec taskset -c 0 valgrind -q --tool=callgrind --callgrind-out-file="$tmp/cg.%p" "$bin" \
        >"$tmp/server.out" 2>&1) &
    vpid=$!
    for _ in $(seq 300); do curl -sf -o /dev/null --max-time 1 "$url" && break; sleep 0.2; done
    curl -sf -o /dev/null ${header:+-H "$header"} "$url" || { cat "$tmp/server.out" >&2; exit 1; }
    wrk_run 2 >/dev/null
    callgrind_control -z "$vpid" >/dev/null 2>&1
    requests=$(wrk_run 4)
    callgrind_control -d "$vpid" >/dev/null 2>&1
    sleep 0.5
    out=$(ls -t "$tmp"/cg.* | head -1)
    ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
    echo "$bin: $requests requests, $((ir / requests)) instructions per request"
    if ((top > 0)); then
        callgrind_annotate --inclusive=no --auto=no --threshold=100 "$out" 2>/dev/null |
            awk '/file:function/ { on = 1; next } on && /%\)/ && !/100\.0%/' |
            head -n "$top" | cut -c1-160 || true
    fi
    kill "$vpid"; wait "$vpid" 2>/dev/null || true
    vpid=
    rm -f "$tmp"/cg.*
done
