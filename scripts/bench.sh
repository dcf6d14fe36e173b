#!/usr/bin/env bash
# Runs the zolt-bench workloads against a real broker on one machine: bootstraps a temporary data
# directory, serves it on 127.0.0.1 with the log filter at "warn", runs each workload, prints one
# JSON line per run on standard output (summaries on standard error) and stops the broker.
# --log sets the broker's log filter (ZOLT_LOG); "info" shows the cost of one communication event
# per record. --pin runs the broker on the first half of the cores and zolt-bench on the second
# half (taskset), so that the generator does not take the broker's cores; it needs at least two.
#
#   scripts/bench.sh [--build-dir DIR] [--short] [--tls | --plain] [--log FILTER] [--pin]
#                    [--workloads "1to1 fanout pairs shared"]   (also "stalled": memory only)
#                    [--skip-unready] [-- extra zolt-bench options]
#
# Exit status: 0 every run passed its exactly-once check, 3 a check failed, 1 the broker or a run
# could not be set up. With --skip-unready a broker that cannot bootstrap or serve, or a run that
# cannot be set up, prints "skipped" and exits 0; a failed check still fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/serve.sh

build=build
short=0
tls=0
plain=0
skip_unready=0
pin=0
workloads="1to1 fanout pairs shared"
log_filter=warn
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --short) short=1; shift ;;
    --tls) tls=1; shift ;;
    --plain) plain=1; shift ;;
    --workloads) workloads=$2; shift 2 ;;
    --log) log_filter=$2; shift 2 ;;
    --skip-unready) skip_unready=1; shift ;;
    --pin) pin=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 1 ;;
  esac
done

if [ "$tls" -eq 1 ] && [ "$plain" -eq 1 ]; then
  echo "bench.sh: --tls and --plain exclude each other" >&2
  exit 1
fi
broker_bin=$build/broker/src/main/zolt-broker
bench_bin=$build/broker/bench/zolt-bench
# Without --pin both run unwrapped; taskset execs its command, so $! stays the broker's PID.
broker_cpus=()
bench_cpus=()
if [ "$pin" -eq 1 ]; then
  cores=$(nproc)
  if [ "$cores" -lt 2 ]; then
    echo "bench.sh: --pin needs at least two cores, this machine has $cores" >&2
    exit 1
  fi
  command -v taskset >/dev/null || { echo "bench.sh: --pin needs taskset (util-linux)" >&2; exit 1; }
  half=$((cores / 2))
  broker_cpus=(taskset -c "0-$((half - 1))")
  bench_cpus=(taskset -c "$half-$((cores - 1))")
fi
share_group=zolt-bench

unready() {
  if [ "$skip_unready" -eq 1 ]; then
    echo "bench.sh: skipped: $*" >&2
    exit 0
  fi
  echo "bench.sh: $*" >&2
  exit 1
}

[ -x "$broker_bin" ] || unready "no broker executable at $broker_bin"
[ -x "$bench_bin" ] || unready "no zolt-bench executable at $bench_bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-bench.XXXXXX")
chmod 700 "$work"
broker_pid=
cleanup() {
  stop_serving "$broker_pid" 50 || true
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
bootstrap_admin "$broker_bin" "$data" "$work" || unready "bootstrap failed"
umask 077
port=$(free_port)

if [ "$tls" -eq 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
fi

# Listen on loopback only, no portal; every limit at its default, so subscriber queues hold what
# a user's do (4 MiB of records each). A PubAck does not wait for the subscribers, so a
# subscriber that falls a whole budget behind its publisher misses messages, as the broker is
# meant to, and the run fails its check.
settings=("listener.tcp_bind=\"127.0.0.1:$port\"" "listener.udp_bind=\"127.0.0.1:$port\""
          "portal.enabled=false")
if [ "$plain" -eq 1 ]; then
  # Plain records need both protections off and the explicit opt-in.
  settings+=("encryption.enabled=false" "transport.allow_insecure_tcp_udp=true")
fi
if [ "$tls" -eq 1 ]; then
  settings+=("tls.enabled=true" "tls.certificate_file=\"$work/tls.crt\""
             "tls.private_key_file=\"$work/tls.key\"")
fi
/usr/bin/python3 scripts/lib/set-config.py "$data/zolt.toml" "${settings[@]}"

# The pinned public key of AES-only mode, from the static private key of the new configuration.
broker_key=$(aes_only_public_key "$broker_bin" "$data/zolt.toml")

# The shared workload's delivery grant.
add_shared_grant "$data/zolt-broker.sqlite3" "$client_id" "$username" 'bench/#' "$share_group"

ZOLT_LOG=$log_filter NO_COLOR=1 "${broker_cpus[@]}" "$broker_bin" serve --data-dir "$data" >"$work/broker.log" 2>&1 &
broker_pid=$!
if ! wait_serving "$broker_pid" "$port"; then
  unready "the broker did not start serving: $(tail -n 3 "$work/broker.log")"
fi

common=(--host 127.0.0.1 --port "$port" --broker-pid "$broker_pid"
        --client-id "$client_id" --username "$username" --password-file "$work/password"
        --share-group "$share_group")
if [ "$tls" -eq 1 ]; then
  common+=(--tls --tls-ca-file "$work/tls.crt")
elif [ "$plain" -eq 1 ]; then
  common+=(--plain)
else
  common+=(--broker-public-key "$broker_key")
fi
if [ "$short" -eq 1 ]; then
  # A few thousand messages per run, enough to exercise every path and the check.
  common+=(--messages 2000 --subscribers 10 --pairs 4 --workers 3 --progress 0)
fi

status=0
for workload in $workloads; do
  set +e
  "${bench_cpus[@]}" "$bench_bin" --workload "$workload" "${common[@]}" "${extra[@]}"
  rc=$?
  set -e
  case $rc in
    0) ;;
    3) echo "bench.sh: $workload failed its exactly-once check" >&2; status=3 ;;
    *)
      if [ "$skip_unready" -eq 1 ]; then
        # The next workloads would meet the same unready broker.
        echo "bench.sh: skipped: $workload could not be set up (status $rc)" >&2
        break
      else
        echo "bench.sh: $workload could not be run (status $rc)" >&2
        [ "$status" -eq 0 ] && status=1
      fi
      ;;
  esac
  if ! kill -0 "$broker_pid" 2>/dev/null; then
    echo "bench.sh: the broker exited during $workload: $(tail -n 5 "$work/broker.log")" >&2
    status=3
    break
  fi
done
exit $status
