#!/usr/bin/env bash
# The io_uring probe against its epoll twin (and Vitrine, with VITRINE=binary SITE=folder), wrk on
# the cores after the servers'. Run as root inside `unshare -n`:
#   g++ -std=c++20 -O2 bench/uring_probe.cpp -o /tmp/uring_probe -luring -pthread
#   CORES=4 ROUNDS=8 DUR=3 MODES="epoll uring uringsync" PROBE=/tmp/uring_probe unshare -n bash bench/uring_probe.sh
set -u
ip link set lo up
probe=${PROBE:-/tmp/uring_probe}
tmp=$(mktemp -d)
cores=${CORES:-1}
last=$((cores-1))
cat > $tmp/pipe.lua <<'LUA'
init = function(args)
    local r = {}
    for i = 1, 16 do r[i] = wrk.format(nil, wrk.path) end
    req = table.concat(r)
end
request = function() return req end
LUA
tick=$(getconf CLK_TCK)
WT=$((cores < 2 ? 2 : cores))
measure() { # name cmd... ; uses scenario vars
  local mode=$1 scen=$2
  local port=9400; [[ $mode == vitrine ]] && port=8080
  case $mode in
    epoll|epollin|uring|uringsync) taskset -c 0-$last $probe $mode $port $cores & ;;
    vitrine) (cd $SITE && exec taskset -c 0-$last $VITRINE --listen 127.0.0.1:$port >/dev/null 2>&1) & ;;
  esac
  local pid=$!
  sleep 0.4
  local conns=64 script=()
  [[ $scen == many ]] && conns=2000
  [[ $scen == pipelined ]] && script=(-s $tmp/pipe.lua)
  local path=/static/bench/small.png
  taskset -c $cores-14 wrk -t$WT -c$conns -d1s "${script[@]}" http://127.0.0.1:$port$path >/dev/null 2>&1
  local c0=$(awk '{print $14+$15}' /proc/$pid/stat)
  local out=$(taskset -c $cores-14 wrk -t$WT -c$conns -d${DUR:-5}s "${script[@]}" http://127.0.0.1:$port$path 2>&1)
  local c1=$(awk '{print $14+$15}' /proc/$pid/stat)
  kill $pid; wait $pid 2>/dev/null
  local reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  local rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "$scen $mode rps=$rps cpu_us_per_req=$(awk -v c=$((c1-c0)) -v t=$tick -v n=$reqs 'BEGIN{printf "%.2f", c/t*1e6/n}')"
}
modes=(${MODES:-epoll uring})
for round in $(seq ${ROUNDS:-3}); do
  for scen in ${SCENS:-small pipelined many}; do
    n=${#modes[@]}
    for ((k = 0; k < n; k++)); do measure ${modes[$(((k + round) % n))]} $scen; done
  done
done
