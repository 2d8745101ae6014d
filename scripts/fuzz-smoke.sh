#!/usr/bin/env bash
# Fuzz smoke run: every libFuzzer target of fuzz/ (built by scripts/build-fuzz.sh)
# runs its seeds and then new inputs for a few seconds, as many targets at once
# as there are cores. A target fails on
#   - a crash (a sanitizer report, a deadly signal, running out of memory),
#   - a leak of our own (fuzz/lsan.supp names the third-party ones),
#   - a time-out: one input running longer than FUZZ_SMOKE_INPUT_S, or the
#     whole run not ending in its time and a margin,
#   - coverage that does not grow beyond its seeds': libFuzzer prints
#     "INITED cov: N" once the seeds have run and "cov: M" as it goes on; M
#     must end above N, else the target reaches nothing its seeds did not.
#
#   scripts/fuzz-smoke.sh [BUILD_DIR [TARGET...]]
#
# BUILD_DIR: the fuzz build (build-fuzz). TARGET: folder names under fuzz/
# (nas_msg ...), else every target. FUZZ_SMOKE_S: seconds of each run (8),
# seeds included; FUZZ_SMOKE_JOBS: targets at once (nproc);
# FUZZ_SMOKE_INPUT_S: the time-out of one input (30). Each target's output,
# its new inputs and any crashing input are kept in BUILD_DIR/fuzz-smoke/TARGET/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-fuzz}")
shift $(($# > 0 ? 1 : 0))
secs=${FUZZ_SMOKE_S:-8}
jobs=${FUZZ_SMOKE_JOBS:-$(nproc)}
input_s=${FUZZ_SMOKE_INPUT_S:-30}
out=$build/fuzz-smoke

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
fi

# The run options fuzz/README.md gives a target beyond the common ones.
extra_args() {
  case $1 in
    rtmp_session | console_interp) echo -max_len=4096 ;;
    nas_msg) echo -max_len=8192 ;;
    cellular_quality) echo -max_len=24576 ;;
    cellular_services | vpn_status | wifi_scan) echo -max_len=65536 ;;
    ts_index_repair) echo -max_len=2048 ;;
  esac
}

# run_one TARGET: runs it and writes one line "TARGET ok|FAIL ..." to its
# folder's `result`.
run_one() {
  local t=$1 dir=$out/$1 bin=$build/fuzz/$1/fuzz_$1 log rc=0 init last runs why=
  rm -rf "$dir" && mkdir -p "$dir/corpus"
  log=$dir/log
  if [ ! -x "$bin" ]; then
    echo "$t FAIL: $bin not built" >"$dir/result"
    return
  fi
  local args=(-max_total_time="$secs" -timeout="$input_s" -close_fd_mask=3 -print_final_stats=1
    -artifact_prefix="$dir/" $(extra_args "$t"))
  local d
  for d in "$root/fuzz/$t"/*.dict; do
    [ -f "$d" ] && args+=(-dict="$d")
  done
  local corpora=("$dir/corpus")  # new inputs go to the first folder only
  [ -d "$root/fuzz/$t/seeds" ] && corpora+=("$root/fuzz/$t/seeds")
  LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp timeout --kill-after=10 $((secs + 60 + input_s)) \
    "$bin" "${args[@]}" "${corpora[@]}" >"$log" 2>&1 </dev/null || rc=$?
  init=$(grep -a -o 'INITED cov: [0-9]*' "$log" | head -n 1 | grep -o '[0-9]*$')
  last=$(grep -a -o ' cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$')
  runs=$(grep -a -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
  if ((rc == 124 || rc == 137)); then
    why="time-out: the run did not end within $((secs + 60 + input_s)) s"
  elif grep -aq 'ERROR: libFuzzer: timeout' "$log"; then
    why="time-out: one input ran longer than ${input_s} s"
  elif grep -aq 'ERROR: LeakSanitizer' "$log"; then
    why="leak"
  elif grep -aq 'ERROR: libFuzzer: out-of-memory' "$log"; then
    why="out of memory"
  elif ((rc != 0)); then
    why="crash (exit status $rc)"
  elif [ -z "$init" ]; then
    why="no \"INITED cov:\" line"
  elif ((last <= init)); then
    why="coverage did not grow beyond its seeds' (cov $init at the start, $last at the end)"
  fi
  if [ -n "$why" ]; then
    echo "$t FAIL: $why; log: $log" >"$dir/result"
  else
    echo "$t ok: cov $init -> $last, ${runs:-?} inputs" >"$dir/result"
  fi
}

mkdir -p "$out"
start=$SECONDS
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  if [ -f "$out/$t/result" ]; then
    line=$(cat "$out/$t/result")
  else
    line="$t FAIL: no result"
  fi
  echo "fuzz-smoke: $line"
  case $line in
    *" FAIL: "*)
      failed=$((failed + 1))
      [ -f "$out/$t/log" ] && grep -a -E 'ERROR:|SUMMARY:|runtime error|Direct leak|Indirect leak|^ *#[0-4] 0x' "$out/$t/log" | head -n 20 | sed 's/^/    /'
      ;;
  esac
done
echo "fuzz-smoke: ${#targets[@]} targets, $failed failed, ${secs} s each, $jobs at once, $((SECONDS - start)) s"
((failed == 0))
