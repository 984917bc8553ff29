#!/usr/bin/env bash
# Builds every fuzz target in one clang build (ASan+UBSan+libFuzzer) and runs
# them, as many at once as there are cores (FUZZ_JOBS to change that).
#
#   fuzz/run.sh                 every target for FUZZ_SECONDS (default 20)
#   fuzz/run.sh all SECONDS     every target for SECONDS: the long run, e.g.
#                               "fuzz/run.sh all 3600" for an hour per target
#   fuzz/run.sh rotate          what CI runs: every target replays its seed
#                               corpus, then one slice of the targets fuzzes
#                               for FUZZ_SLICE_SECONDS (default 80) each; the
#                               slice (FUZZ_SLICE targets, default one per
#                               job, so the stage takes as long on two cores
#                               as on eight) moves on with every commit, so
#                               successive runs take turns through all targets
#   fuzz/run.sh TARGET... [-- SECONDS]   the named targets only
#
# Findings land in build/fuzz/artifacts/, the grown corpora in
# build/fuzz/corpus/<target>/ (kept between runs); the seeds are fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build/fuzz
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
mode=plain
selected=()
case "${1:-}" in
  all) mode=plain; seconds=${2:-$seconds} ;;
  rotate) mode=rotate ;;
  "") ;;
  *)
    while [ $# -gt 0 ]; do
      if [ "$1" = "--" ]; then seconds=${2:-$seconds}; break; fi
      selected+=("$1"); shift
    done ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVN_FUZZ=ON -DQVN_BENCH=OFF -DQVN_SANITIZE=address,undefined >/dev/null
mapfile -t targets < "$dir/fuzz_targets.txt"
[ ${#selected[@]} -gt 0 ] && targets=("${selected[@]}")
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$dir/corpus" "$dir/artifacts"

# run_one TARGET SECONDS: fuzz for SECONDS; 0 replays the seeds only.
run_one() {
  local t=$1 secs=$2
  mkdir -p "$dir/corpus/$t"
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  local limit=(-max_total_time="$secs")
  [ "$secs" = 0 ] && limit=(-runs=0)
  if "$dir/fuzz/$t" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$dir/corpus/$t" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
    echo "fuzz $t ($secs s): ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/$t.log" | tail -1 || true))"
  else
    echo "fuzz $t: FAILED"; tail -40 "$dir/$t.log"; return 1
  fi
}
export -f run_one
export dir root

run_set() {  # run_set SECONDS TARGET...
  local secs=$1; shift
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c "run_one {} $secs"
}

fail=0
if [ "$mode" = rotate ]; then
  slice=${FUZZ_SLICE:-$jobs}
  slice_seconds=${FUZZ_SLICE_SECONDS:-80}
  n=${#targets[@]}
  turns=$(( (n + slice - 1) / slice ))
  # The turn follows the history, so every run of a new commit takes the next
  # slice; FUZZ_TURN picks one by hand.
  turn=${FUZZ_TURN:-$(( $(git -C "$root" rev-list --count HEAD 2>/dev/null || echo 0) % turns ))}
  picked=()
  for ((i = turn * slice; i < (turn + 1) * slice && i < n; i++)); do picked+=("${targets[$i]}"); done
  echo "fuzz: seeds of all $n targets, then turn $turn of $turns: ${picked[*]}"
  run_set 0 "${targets[@]}" || fail=1
  run_set "$slice_seconds" "${picked[@]}" || fail=1
else
  run_set "$seconds" "${targets[@]}" || fail=1
fi
exit $fail
