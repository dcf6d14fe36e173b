#!/usr/bin/env bash
# Installs the packages, builds, and runs every test twice: a normal build (followed by the
# browser suite of the administration page) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, with the benchmarks' short pass between them (each build's CTest includes the soak test's
# short form), then every fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/test-browser.sh build
if [ -f scripts/bench-short.sh ]; then
  bash scripts/bench-short.sh build
fi
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DZOLT_SANITIZE=ON -DZOLT_BENCH=OFF
# Every libFuzzer target for 20 s, three at a time: a crash, leak or hang fails the run.
bash scripts/fuzz.sh --short
