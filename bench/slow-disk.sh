# The slow-disk scenario of bench/load.sh, sourced by it (its variables and helpers are load.sh's):
# a FUSE folder whose every read waits 5 ms, mounted afresh for each server so that nothing of
# it is cached; 16 clients download 1 GiB files for 8 s while another asks 10 times, 0.3 s
# apart, for a 4 KiB image read once before (cached); then a cold catalogue of 10,000 entries
# while the image is asked for 10 times, 0.05 s apart. Environment: BENCH_SLOW_SERVERS (of
# vitrine nginx nginx-aio), BENCH_SLOW_CATALOGUE=0 (the downloads alone), BENCH_SLOW_DELAY_MS,
# BENCH_SLOW_SECONDS.

slow_delay_ms=${BENCH_SLOW_DELAY_MS:-5}
slow_seconds=${BENCH_SLOW_SECONDS:-8}
slow_downloads=16
slow_size=$((1 << 30))
read -r -a slow_servers <<<"${BENCH_SLOW_SERVERS:-vitrine nginx nginx-aio}"
slow_catalogue=${BENCH_SLOW_CATALOGUE:-1}

slow_mount() {
    "$build/slow_fs_mount" "$slow_backing" "$slow_mnt" "$slow_delay_ms" >"$tmp/slow_fs.out" 2>&1 &
    slow_pid=$!
    pids+=("$slow_pid")
    for _ in $(seq 100); do
        grep -q mounted "$tmp/slow_fs.out" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "load.sh: the slow file system did not mount:" >&2
    cat "$tmp/slow_fs.out" >&2
    exit 1
}
slow_unmount() {
    stop_pids "$slow_pid"
    # A file system whose server ended without unmounting leaves a dead mount behind.
    ! mountpoint -q "$slow_mnt" || umount "$slow_mnt"
}

slow_nginx_conf() {
    local aio=$1
    write_nginx_conf "$cores" "$([[ $aio == 1 ]] && echo "    aio threads;")" "$slow_mnt" \
        "        location /static/images/ { autoindex on; autoindex_format json; }"
}

# Starts one of vitrine, nginx, nginx-aio on the server cores, serving the mount.
slow_start() {
    local mask
    mask=$(cpu_mask "$cores")
    case $1 in
        vitrine) start vitrine bash -c 'cd "$1" && shift && exec "$@"' - "$slow_mnt" taskset -c "$mask" "$vitrine_bin" ;;
        nginx) slow_nginx_conf 0; start nginx taskset -c "$mask" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" ;;
        nginx-aio) slow_nginx_conf 1; start nginx taskset -c "$mask" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" ;;
    esac
    local name=${1%-aio}
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 5 "$(url "$name" /static/bench/small.png)" && return 0
        sleep 0.1
    done
    echo "load.sh: $1 did not start" >&2
    exit 1
}
slow_stop() { stop_pids "${server_pid[${1%-aio}]}"; }

# Ten requests for the cached image, $2 s apart; prints the slowest in ms and how many answered
# within 5 s.
slow_probe() {
    local name=$1 gap=$2 worst=0 ok=0 t
    for _ in $(seq 10); do
        if t=$("${pin_wrk[@]}" curl -s -o /dev/null --max-time 5 -w '%{time_total}' "$(url "$name" /static/bench/small.png)"); then
            ok=$((ok + 1))
            worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b * 1000 > a) ? b * 1000 : a }')
        fi
        sleep "$gap"
    done
    echo "$worst $ok"
}

slow_downloads_run() {
    local s=$1 name=${1%-aio} i
    slow_mount
    slow_start "$s"
    local list=()
    for ((i = 1; i <= slow_downloads; i++)); do
        "${pin_wrk[@]}" curl -s -o /dev/null --max-time "$slow_seconds" -w '%{size_download}\n' \
            "$(url "$name" "/static/video/v$i.bin")" >"$tmp/dl.$i" 2>/dev/null &
        list+=($!)
    done
    sleep 0.3
    read -r worst ok < <(slow_probe "$name" 0.3)
    for p in "${list[@]}"; do wait "$p" || true; done
    local sizes
    sizes=$(cat "$tmp"/dl.*)
    rm -f "$tmp"/dl.*
    slow_stop "$s"
    slow_unmount
    echo "$sizes" | awk -v s="$s" -v worst="$worst" -v ok="$ok" '
        { mib = $1 / 1048576; total += mib; if (NR == 1 || mib < lo) lo = mib; if (mib > hi) hi = mib }
        END { printf "| %s | %d of 10, slowest %.1f ms | %.0f to %.0f MiB | %.2f | %.2f GiB |\n", s, ok, worst, lo, hi, (lo > 0 ? hi / lo : 0), total / 1024 }'
}

slow_catalogue_run() {
    local s=$1 name=${1%-aio} path=/files
    [[ $s == vitrine ]] || path=/static/images/
    slow_mount
    slow_start "$s"
    "${pin_wrk[@]}" curl -s -o "$tmp/cat.body" -w '%{time_total}' --max-time 60 "$(url "$name" "$path")" >"$tmp/cat.time" &
    local cat_pid=$!
    sleep 0.02
    read -r worst ok < <(slow_probe "$name" 0.05)
    wait "$cat_pid" || true
    local took entries
    took=$(awk '{ printf "%.2f", $1 }' "$tmp/cat.time")
    entries=$(awk '{ n += gsub(/photo-/, "") } END { print n + 0 }' "$tmp/cat.body")
    slow_stop "$s"
    slow_unmount
    echo "| $s ($path) | $ok of 10, slowest $worst ms | $took s | $entries |"
}

run_slow_disk() {
    [[ -x $build/slow_fs_mount ]] || { echo "load.sh: no $build/slow_fs_mount (build without BENCH_VITRINE)" >&2; exit 1; }
    slow_backing=$tmp/slow-backing
    slow_mnt=$tmp/slow-mnt
    mkdir -p "$slow_backing/static/video" "$slow_backing/static/bench" "$slow_mnt"
    cp -r "$root/example/templates" "$slow_backing/"
    head -c 4096 /dev/urandom >"$slow_backing/static/bench/small.png"
    local i
    # Sparse: the backing costs no disk, and the slow file system keeps none of it in memory.
    for ((i = 1; i <= slow_downloads; i++)); do truncate -s "$slow_size" "$slow_backing/static/video/v$i.bin"; done
    python3 -c 'import os, sys
d = sys.argv[1] + "/static/images"; os.makedirs(d)
for i in range(1, 10001):
    open(f"{d}/photo-{i:05d}.jpg", "w").close()' "$slow_backing"
    local out=$tmp/slow.md
    {
        echo "Slow disk: a FUSE folder whose every read waits ${slow_delay_ms} ms (mounted afresh per run: nothing cached),"
        echo "servers on cores $(cpu_mask "$cores"), clients (curl) on $wrk_cpus; $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo
        echo "| server | the cached 4 KiB image, 10 times 0.3 s apart | $slow_downloads downloads of 1 GiB, ${slow_seconds} s | best / worst | all together |"
        echo "|---|---|---|--:|--:|"
        for s in "${slow_servers[@]}"; do slow_downloads_run "$s"; done
        if [[ $slow_catalogue == 1 ]]; then
            echo
            echo "| server (cold catalogue of 10,000) | the cached image, 10 times 0.05 s apart | catalogue took | entries |"
            echo "|---|---|--:|--:|"
            for s in "${slow_servers[@]}"; do slow_catalogue_run "$s"; done
        fi
    } >"$out"
    cat "$out"
    if [[ -f $results ]] && grep -q '<!-- load.sh slowdisk: begin -->' "$results"; then
        awk -v section="$out" '
            /<!-- load.sh slowdisk: begin -->/ { print; while ((getline line < section) > 0) print line; skip = 1; next }
            /<!-- load.sh slowdisk: end -->/ { skip = 0 }
            !skip { print }' "$results" >"$tmp/results.new"
        cp "$tmp/results.new" "$results"
    else
        { echo; echo "<!-- load.sh slowdisk: begin -->"; cat "$out"; echo "<!-- load.sh slowdisk: end -->"; } >>"$results"
    fi
    echo "written to $results"
}
