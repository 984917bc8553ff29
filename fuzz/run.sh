#!/usr/bin/env bash
# Builds every fuzz target in one clang build (ASan+UBSan+libFuzzer) and runs
# each for FUZZ_SECONDS (default 20), as many at once as there are cores, so the
# whole stage stays within a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-20}
dir=build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVN_FUZZ=ON -DQVN_BENCH=OFF -DQVN_SANITIZE=address,undefined >/dev/null
mapfile -t targets < "$dir/fuzz_targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$dir/corpus" "$dir/artifacts"
fail=0
run_one() {
  local t=$1
  mkdir -p "$dir/corpus/$t"
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  if "$dir/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$dir/corpus/$t" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/$t.log" | tail -1 || true))"
  else
    echo "fuzz $t: FAILED"; tail -40 "$dir/$t.log"; return 1
  fi
}
export -f run_one
export dir root seconds
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}' || fail=1
exit $fail
