#!/usr/bin/env bash
# Installs what is missing (tools/install-deps.sh --all), builds and runs every
# test: the default build and the ASan+UBSan build (and the TSan build for the
# tests labelled "tsan").
# Usage: tools/test.sh [--quick]   (--quick: default build only)
# QVN_JOBS limits parallel build jobs (default: the number of cores); tests run
# twice as many at once, since most of them wait on a line, a datagram or a
# process rather than compute (QVN_TEST_JOBS overrides).
# QVN_SOAK_SECONDS sets the length of the messaging soak, which runs in the
# default build only (default 120; 0 skips it).
# The fuzz stage replays every seed corpus and fuzzes one slice of the targets
# in turn (fuzz/run.sh rotate); "fuzz/run.sh all SECONDS" is the long run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${QVN_JOBS:-$(nproc)}
test_jobs=${QVN_TEST_JOBS:-$((jobs * 2))}
quick=0
[ "${1:-}" = "--quick" ] && quick=1

# Each stage line shows the time since the start and how long the stage
# before it took.
stage_start=$(date +%s)
last_stage=$stage_start
stage() {
  local now; now=$(date +%s)
  echo "=== [$((now - stage_start))s, previous stage $((now - last_stage))s] $*"
  last_stage=$now
}

# The Debian packages of every stage, installed only when missing (it says so).
"$root/tools/install-deps.sh" --all

stage "layer check"
"$root/tools/check-layers.sh"

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # run_ctest <dir> [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@")
}

stage "default build"
build build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "default tests"
QVN_SOAK_SECONDS=${QVN_SOAK_SECONDS:-120} run_ctest build/default

if [ $quick -eq 0 ]; then
  stage "ASan+UBSan build"
  build build/asan -DCMAKE_BUILD_TYPE=Debug -DQVN_SANITIZE=address,undefined -DQVN_BENCH=OFF
  stage "ASan+UBSan tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build/asan

  stage "TSan build"
  cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DQVN_SANITIZE=thread -DQVN_BENCH=OFF >/dev/null
  cmake --build build/tsan -j "$jobs" --target tsan_tests
  stage "TSan tests (label tsan)"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -L tsan

  if [ -x "$root/fuzz/run.sh" ]; then
    stage "fuzz targets"
    "$root/fuzz/run.sh" rotate
  fi
fi
stage "all tests passed"
