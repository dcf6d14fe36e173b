#!/usr/bin/env bash
# CI's short benchmark pass: every module benchmark briefly (so none can rot), the memory
# benchmark at a small scale, then every zolt-bench workload once with a few thousand messages
# against a real broker. No timed assertion. A broker that cannot bootstrap or serve yet is
# skipped with a message; a failing benchmark or a failed exactly-once check fails.
#
#   scripts/bench-short.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/bench-short.sh <build-dir>}
status=0

if [ -d "$build/broker/bench" ]; then
  while IFS= read -r bench; do
    echo "bench-short: $(basename "$bench")"
    if ! "$bench" --benchmark_min_time=0.01 >/dev/null; then
      echo "bench-short: $(basename "$bench") failed" >&2
      status=1
    fi
  done < <(find "$build/broker/bench" -maxdepth 1 -type f -executable ! -name 'zolt-*' | sort)
fi

if ! bash scripts/bench-memory.sh --build-dir "$build" --short --skip-unready; then
  status=1
fi

if ! bash scripts/bench.sh --build-dir "$build" --short --skip-unready; then
  status=1
fi
exit $status
