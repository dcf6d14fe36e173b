#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each for a bounded time.
#
#   scripts/fuzz.sh [--short] [--seconds N] [--jobs N] [target...]
#
# Default: every target 600 s; --short: 20 s each (what scripts/test.sh runs). Targets run
# --jobs at a time (default 3). Each starts from its seed corpus in broker/fuzz/corpus/<target>
# and keeps what it finds in build-fuzz/fuzz-corpus/<target>; a crash, leak, timeout (10 s on
# one input) or out-of-memory leaves its input in build-fuzz/fuzz-findings/ and fails the run.
# Add a finding to the seed corpus as a regression input once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=3
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --short) seconds=20 ;;
    --seconds) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    -*) echo "usage: $0 [--short] [--seconds N] [--jobs N] [target...]" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

build=build-fuzz
if [ -n "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  launcher=()
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZOLT_FUZZ=ON -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF "${launcher[@]}" >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  for source in broker/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

mkdir -p "$build/fuzz-findings" "$build/fuzz-logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its own working corpus, the seeds read but never written.
run_one() {
  local name=$1 seconds=$2 build=$3
  local work="$build/fuzz-corpus/$name" seeds="broker/fuzz/corpus/$name"
  local dict="broker/fuzz/dict/$name.dict" log="$build/fuzz-logs/$name.log"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
              -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-")
  [ -f "$dict" ] && args+=(-dict="$dict")
  mkdir -p "$work"
  if "$build/fuzz/${name}_fuzz" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz $name: ok, $(find "$work" -type f | wc -l) inputs in corpus, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') runs"
  else
    echo "fuzz $name: FAILED (log $log)"
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$log" | head -5
    return 1
  fi
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" || status=1
exit $status
