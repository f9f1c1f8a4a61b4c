#!/usr/bin/env bash
# User-space instructions per request of one or more Vitrine builds and of h2o, counted by
# callgrind in the same run: unlike CPU time, the count hardly moves when other work shares the
# machine, so it can tell two builds apart by a few per cent where bench/load.sh and
# bench/profile.sh cannot.
#
# bench/instructions.sh [--scenarios LIST] [--no-h2o] [--top N] [--keep DIR] BINARY...
#
#   --scenarios LIST  comma-separated, of: small (a 4 KiB file), page (/, for h2o the same bytes
#                     as a file), range (4,000 bytes of a 64 MiB file), listing (a folder of
#                     100 entries), close (small with "Connection: close": a connection per
#                     request, its accept and close counted); the first four unless given
#   --path PATH       instead: one scenario of that path (Vitrine and h2o alike)
#   --header H        a header for every request of --path, e.g. "Range: bytes=0-99"
#   --no-h2o          Vitrine's builds alone
#   --top N           also print the N functions that execute the most instructions themselves
#   --keep DIR        keep each run's callgrind file there, for callgrind_annotate
#   CALLGRIND_OPTS    more valgrind options, e.g. --dump-instr=yes for counts per instruction
#
# One event loop (the server is pinned to one core; h2o num-threads 1), wrk -t1 -c4 for a
# warm-up, then the counts are zeroed and 4 s of requests counted. Kernel time is not counted:
# bench/profile.sh has it. A string instruction (rep movs, rep stos) counts once per byte it
# moves, so a large memcpy or memset weighs more here than in time. The last table gives each
# build's count over h2o's per scenario (below 1: fewer instructions than h2o).
# Needs valgrind and wrk (and h2o); runs in a private network namespace when root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/h2o-conf.sh
. "$root/bench/h2o-conf.sh"
args=("$@")
inside=0
scenarios=small,page,range,listing
path=
header=
with_h2o=1
top=0
keep=
bins=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --inside) inside=1 ;;
        --scenarios) scenarios=$2; shift ;;
        --path) path=$2; shift ;;
        --header) header=$2; shift ;;
        --no-h2o) with_h2o=0 ;;
        --top) top=$2; shift ;;
        --keep) keep=$(realpath "$2"); shift ;;
        -h | --help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "instructions.sh: unknown argument $1" >&2; exit 2 ;;
        *) bins+=("$(realpath "$1")") ;;
    esac
    shift
done
((${#bins[@]})) || { echo "instructions.sh: name at least one vitrine binary" >&2; exit 2; }
for b in "${bins[@]}"; do [[ -x $b ]] || { echo "instructions.sh: $b is not executable" >&2; exit 2; }; done
[[ -n $path ]] && scenarios=custom
for sc in ${scenarios//,/ }; do
    case $sc in small | page | range | listing | close | custom) ;; *) echo "instructions.sh: no scenario $sc" >&2; exit 2 ;; esac
done

if [[ $inside == 0 ]]; then
    tools=(wrk valgrind callgrind_control callgrind_annotate curl)
    ((with_h2o == 0)) || tools+=(h2o)
    for t in "${tools[@]}"; do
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
mkdir "$tmp/cg"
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
for i in $(seq -w 1 100); do echo "ascii_art $i" >"$site/static/ascii_art/art-$i.txt"; done
port=8080

# What each server is asked for in a scenario: path, then header.
ask() { # server scenario
    case $2 in
        small | close) echo /static/bench/small.png ;;
        page) [[ $1 == h2o ]] && echo /static/bench/page.html || echo / ;;
        range) echo /static/bench/large.png ;;
        listing) echo /static/ascii_art/ ;;
        custom) echo "$path" ;;
    esac
}
ask_header() { # scenario
    case $1 in
        range) echo "Range: bytes=1000000-1003999" ;;
        close) echo "Connection: close" ;;
        custom) echo "$header" ;;
    esac
}

wrk_run() { # seconds url header
    taskset -c "1-$((ncpu - 1))" wrk -t1 -c4 -d"$1s" ${3:+-H "$3"} "$2" >"$tmp/wrk.out" 2>&1
    awk '/ requests in / { print $1 }' "$tmp/wrk.out"
}

write_h2o_conf "$tmp/h2o.conf" 1 "$port" "$site" "$tmp/h2o-error.log"
# Started as root, h2o would serve as "nobody", out of reach of callgrind_control.
[[ $(id -u) -ne 0 ]] || echo "user: root" >>"$tmp/h2o.conf"

declare -A count
servers=("${bins[@]}")
((with_h2o == 0)) || servers+=(h2o)
page_fetched=0
for sc in ${scenarios//,/ }; do
    for srv in "${servers[@]}"; do
        if [[ $srv == h2o ]]; then
            cmd=(h2o -c "$tmp/h2o.conf")
        else
            cmd=("$srv")
        fi
        (cd "$site" && exec taskset -c 0 valgrind -q --tool=callgrind ${CALLGRIND_OPTS:-} --callgrind-out-file="$tmp/cg/cg.%p" \
            "${cmd[@]}" >"$tmp/server.out" 2>&1) &
        vpid=$!
        url=http://127.0.0.1:$port$(ask "$srv" "$sc")
        hdr=$(ask_header "$sc")
        for _ in $(seq 300); do curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$port/static/bench/small.png" && break; sleep 0.2; done
        if [[ $srv != h2o && $page_fetched == 0 ]]; then
            # h2o's page is Vitrine's own rendering of /, served as a file.
            curl -sf -o "$site/static/bench/page.html" "http://127.0.0.1:$port/"
            page_fetched=1
        fi
        curl -sf -o /dev/null ${hdr:+-H "$hdr"} "$url" || { cat "$tmp/server.out" >&2; exit 1; }
        wrk_run 2 "$url" "$hdr" >/dev/null
        callgrind_control -z "$vpid" >/dev/null 2>&1
        requests=$(wrk_run 4 "$url" "$hdr")
        callgrind_control -d "$vpid" >/dev/null 2>&1
        sleep 0.5
        out=$(ls -t "$tmp"/cg/cg.* | head -1)
        ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
        count[$sc,$srv]=$((ir / requests))
        echo "$sc: $srv: $requests requests, ${count[$sc,$srv]} instructions per request"
        if ((top > 0)); then
            callgrind_annotate --inclusive=no --auto=no --threshold=100 "$out" 2>/dev/null |
                awk '/file:function/ { on = 1; next } on && /%\)/ && !/100\.0%/' |
                head -n "$top" | cut -c1-160 || true
        fi
        [[ -z $keep ]] || cp "$out" "$keep/$sc.$(basename "$srv").callgrind"
        kill "$vpid"; wait "$vpid" 2>/dev/null || true
        vpid=
        rm -f "$tmp"/cg/cg.*
    done
done

echo
row="| scenario |"
for srv in "${servers[@]}"; do row+=" $(basename "$srv") |"; done
((with_h2o == 0)) || for b in "${bins[@]}"; do row+=" $(basename "$b") / h2o |"; done
echo "$row"
echo "$row" | sed 's/[^|]\+/---:/g; s/^|---:/|---/'
for sc in ${scenarios//,/ }; do
    row="| $sc |"
    for srv in "${servers[@]}"; do row+=" ${count[$sc,$srv]} |"; done
    if ((with_h2o)); then
        for b in "${bins[@]}"; do row+=" $(awk -v a="${count[$sc,$b]}" -v b="${count[$sc,h2o]}" 'BEGIN { printf "%.2f", a / b }') |"; done
    fi
    echo "$row"
done
