#!/usr/bin/env bash
# Soak test of the built broker: bootstraps a temporary data directory, serves it on 127.0.0.1
# (portal off, small subscriber queues so that slow subscribers overflow; payloads bounded at
# 4 KiB, near the ~1 KiB the publishers send, so a queue's room is some forty records and
# the shared workers, which keep up, are never all full at once: a group whose every worker is
# full misses that message by design, which the soak could not tell from a loss), adds the shared
# workers' delivery grant, runs zolt-soak against it and stops the broker, which must exit 0.
#
#   scripts/soak.sh [--short] [--seconds N] [--seed N] [--build-dir DIR] [-- zolt-soak options]
#
# Default: 180 s of churn; --short: 20 s (CTest's soak_short). Exit status: zolt-soak's (1 when a
# check failed), or 1 when the broker did not start or stop cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/serve.sh

seconds=180
seed=1
build=build
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --short) seconds=20 ;;
    --seconds) seconds=$2; shift ;;
    --seed) seed=$2; shift ;;
    --build-dir) build=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--short] [--seconds N] [--seed N] [--build-dir DIR] [-- options]" >&2; exit 2 ;;
  esac
  shift
done
broker_bin=$build/broker/src/main/zolt-broker
soak_bin=$build/broker/tests/zolt-soak
for bin in "$broker_bin" "$soak_bin"; do
  [ -x "$bin" ] || { echo "soak.sh: $bin not built" >&2; exit 1; }
done

queue_bytes=262144
share_group=soak-workers
work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-soak.XXXXXX")
chmod 700 "$work"
broker_pid=
cleanup() {
  if [ -n "$broker_pid" ] && kill -0 "$broker_pid" 2>/dev/null; then
    kill -KILL "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
bootstrap_admin "$broker_bin" "$data" "$work" || { echo "soak.sh: bootstrap failed" >&2; exit 1; }
umask 077
port=$(free_port)

python3 scripts/lib/set-config.py "$data/zolt.toml" \
  "listener.tcp_bind=\"127.0.0.1:$port\"" "listener.udp_bind=\"127.0.0.1:$port\"" \
  portal.enabled=false "limits.max_outbound_queue_bytes=$queue_bytes" \
  limits.max_header_bytes=2048 limits.max_payload_bytes=4096

broker_key=$(aes_only_public_key "$broker_bin" "$data/zolt.toml")

add_shared_grant "$data/zolt-broker.sqlite3" "$client_id" "$username" 'soak/shared/#' "$share_group"

ZOLT_LOG=warn NO_COLOR=1 "$broker_bin" serve --data-dir "$data" >"$work/broker.log" 2>&1 &
broker_pid=$!
if ! wait_serving "$broker_pid" "$port"; then
  echo "soak.sh: the broker did not start: $(tail -n 3 "$work/broker.log")" >&2
  exit 1
fi
sleep 0.5  # the readiness probe's own connection is gone before the descriptors are counted

set +e
"$soak_bin" --port "$port" --broker-pid "$broker_pid" --client-id "$client_id" \
  --username "$username" --password-file "$work/password" --broker-public-key "$broker_key" \
  --share-group "$share_group" --queue-bytes "$queue_bytes" --seconds "$seconds" --seed "$seed" \
  "${extra[@]}"
status=$?
set -e

kill -INT "$broker_pid"
stopped=0
for _ in $(seq 100); do
  kill -0 "$broker_pid" 2>/dev/null || { stopped=1; break; }
  sleep 0.1
done
if [ "$stopped" -ne 1 ]; then
  echo "soak.sh: the broker did not stop within 10 s of SIGINT" >&2
  status=1
else
  wait "$broker_pid" || { echo "soak.sh: the broker exited with status $?" >&2; status=1; }
  broker_pid=
fi
if grep -qiE 'panic|AddressSanitizer|ThreadSanitizer|runtime error' "$work/broker.log"; then
  echo "soak.sh: the broker's log reports a fault:" >&2
  grep -iE 'panic|AddressSanitizer|ThreadSanitizer|runtime error' "$work/broker.log" | head -5 >&2
  status=1
fi
exit $status
