#!/usr/bin/env bash
# Installs the packages, builds, and runs every test twice: a normal build (followed by the
# browser suite of the administration page) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, with the benchmarks' short pass between them (each build's CTest includes the soak test's
# short form); then the broker core's tests and the soak's short form under ThreadSanitizer, where
# any report fails the run; then every fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# build_and_test DIR [CMAKE_ARGS...] [-- CTEST_ARGS...]
build_and_test() {
  local dir=$1; shift
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "${ctest_jobs:-$jobs}" "${ctest_args[@]}"
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/test-browser.sh build
if [ -f scripts/bench-short.sh ]; then
  bash scripts/bench-short.sh build
fi
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DZOLT_SANITIZE=ON -DZOLT_BENCH=OFF
# The broker core's tests (every test whose name starts with "Broker") and the soak's short form.
# They run several times slower under TSan: half the jobs keep the tests' own time-outs in reach.
ctest_jobs=$(( jobs > 1 ? jobs / 2 : 1 )) build_and_test build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLT_TSAN=ON -DZOLT_BENCH=OFF \
  -- -R '^(Broker|soak_short$)'
# Every libFuzzer target for 20 s, three at a time: a crash, leak or hang fails the run.
bash scripts/fuzz.sh --short
