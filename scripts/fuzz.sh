#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang 14, ASan+UBSan, build-fuzz/) and runs each
# for a bounded time on a copy of its seed corpus, as many at once as there are cores; fails when
# any target finds a crash. Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
(($# == 0)) || shift
targets=("$@")
((${#targets[@]})) || targets=(request parser ranges url sniff template json interleave)
parallel=$(nproc)
build=$root/build-fuzz

"$root/scripts/install-deps.sh" build fuzz
"$root/scripts/build.sh" fuzz "${targets[@]/#/fuzz_}"

work="$build/fuzz-runs"
rm -rf "$work"
mkdir -p "$work"

# Every path is absolute: the whole-request target moves into its own fixture folder.
run_one() {
  local t=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$root/fuzz/corpus/$t/"* "$dir/corpus/"
  local dict=()
  [[ -f "$root/fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  if "$build/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^#[0-9]+.*DONE' "$dir/log" | tail -1)"
  else
    echo "fuzz_$t: FAILED, see $dir/log"
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$dir/log" | head -5
    return 1
  fi
}

pids=()
status=0
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
