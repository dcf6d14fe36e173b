#!/usr/bin/env bash
# Installs the packages, builds the broker, bootstraps a data directory when none exists (the
# administrator's password is printed once) and serves it. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF
cmake --build build -j "$(nproc)"

data=${ZOLT_DATA_DIR:-broker/data}
bin=build/broker/src/main/zolt-broker
if [ ! -f "$data/zolt.toml" ] && "$bin" --help 2>/dev/null | grep -q bootstrap; then
  "$bin" bootstrap --data-dir "$data"
fi
if "$bin" --help 2>/dev/null | grep -q serve; then
  exec "$bin" serve --data-dir "$data"
fi
exec "$bin" --version
