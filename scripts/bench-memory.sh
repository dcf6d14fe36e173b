#!/usr/bin/env bash
# Memory benchmark of the built broker: for each scenario S×T, bootstraps a temporary data
# directory, serves it on 127.0.0.1 (portal off, a resume time-to-live of 2 s, no idle time-out
# within the run) and runs zolt-memory-bench against it: one connection makes S subscriptions to
# cl/# and stops reading, another publishes a 1-byte payload to each of T topics, in rounds on the
# same broker. Prints the bytes the clients sent, the broker's resident set at the round's start,
# its peak and after release, and the peak's growth per byte sent. No assertion: figures only.
#
#   scripts/bench-memory.sh [--build-dir DIR] [--broker BIN] [--short] [--rounds N]
#                           [--scenarios "20000x1000 200x100000"] [--broker-env VAR=VALUE]...
#
# --broker runs another build's broker with this build's zolt-memory-bench; --broker-env sets
# a variable for the broker alone (MALLOC_ARENA_MAX=2, LD_PRELOAD=…, to compare allocators).
# --skip-unready prints "skipped" and exits 0 when the broker or the bench is not built.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/serve.sh

build=build
broker_bin=
scenarios="20000x1000 200x100000"
rounds=2
skip_unready=0
broker_env=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --broker) broker_bin=$2; shift 2 ;;
    --short) scenarios="2000x100 20x5000"; shift ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --broker-env) broker_env+=("$2"); shift 2 ;;
    --skip-unready) skip_unready=1; shift ;;
    *) echo "bench-memory.sh: unknown option $1" >&2; exit 1 ;;
  esac
done
broker_bin=${broker_bin:-$build/broker/src/main/zolt-broker}
bench_bin=$build/broker/bench/zolt-memory-bench
for bin in "$broker_bin" "$bench_bin"; do
  if [ ! -x "$bin" ]; then
    [ "$skip_unready" -eq 1 ] && { echo "bench-memory.sh: skipped: $bin not built" >&2; exit 0; }
    echo "bench-memory.sh: $bin not built" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-bench-memory.XXXXXX")
chmod 700 "$work"
broker_pid=
stop_broker() {
  stop_serving "$broker_pid" || true
  broker_pid=
}
trap 'stop_broker; rm -rf "$work"' EXIT

status=0
for scenario in $scenarios; do
  subscriptions=${scenario%x*}
  topics=${scenario#*x}
  data=$work/$scenario
  bootstrap_admin "$broker_bin" "$data" "$work" || { echo "bench-memory.sh: bootstrap failed" >&2; exit 1; }
  port=$(free_port)
  # A 128 MiB queue per session, so the SubAcks of a batch always fit beside its deliveries.
  /usr/bin/python3 scripts/lib/set-config.py "$data/zolt.toml" \
    "listener.tcp_bind=\"127.0.0.1:$port\"" "listener.udp_bind=\"127.0.0.1:$port\"" \
    portal.enabled=false limits.max_outbound_queue_bytes=134217728 \
    limits.subscriber_resume_ttl_seconds=2 limits.idle_timeout_seconds=3600
  broker_key=$(aes_only_public_key "$broker_bin" "$data/zolt.toml")

  env ${broker_env[@]+"${broker_env[@]}"} ZOLT_LOG=warn NO_COLOR=1 \
    "$broker_bin" serve --data-dir "$data" >"$work/broker.log" 2>&1 &
  broker_pid=$!
  if ! wait_serving "$broker_pid" "$port"; then
    echo "bench-memory.sh: the broker did not start serving: $(tail -n 3 "$work/broker.log")" >&2
    exit 1
  fi
  # Let the start-up's allocations settle before the first sample.
  sleep 1
  echo "scenario $scenario (${broker_env[*]:-default allocator})"
  if ! "$bench_bin" --port "$port" --broker-pid "$broker_pid" --broker-public-key "$broker_key" \
      --client-id "$client_id" --username "$username" --password-file "$work/password" \
      --subscriptions "$subscriptions" --topics "$topics" --rounds "$rounds" --resume-wait 3; then
    echo "bench-memory.sh: scenario $scenario failed: $(tail -n 3 "$work/broker.log")" >&2
    status=1
  fi
  stop_broker
done
exit $status
