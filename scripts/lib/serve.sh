# Sourced by the scripts that bootstrap a temporary data directory and serve it on 127.0.0.1.

# Bootstraps DATA and reads the administrator's sign-in: sets client_id and username, and writes
# the password to WORK/password, a private file, never to the console or a command line.
#   bootstrap_admin BROKER_BIN DATA WORK        (status 1, with bootstrap's error on stderr, on failure)
bootstrap_admin() {
  local out=$3/bootstrap.out
  if ! "$1" bootstrap --data-dir "$2" >"$out" 2>"$3/bootstrap.err"; then
    tail -n 3 "$3/bootstrap.err" >&2
    rm -f "$out"
    return 1
  fi
  (umask 077; sed -n 's/^Admin password (shown once): //p' "$out" >"$3/password")
  client_id=$(sed -n 's/^Admin client ID: //p' "$out")
  username=$(sed -n 's/^Admin username: //p' "$out")
  rm -f "$out"
  [ -s "$3/password" ] || { echo "bootstrap printed no administrator password" >&2; return 1; }
}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The X25519 public key AES-only clients pin: derived by the broker itself from the static private
# key of the configuration, which never reaches a command line.
#   aes_only_public_key BROKER_BIN ZOLT_TOML
aes_only_public_key() {
  sed -n '/^static_private_key = "[A-Za-z0-9_-]\{1,\}"$/{s/^[^"]*"\([^"]*\)"$/\1/p;q;}' "$2" |
    "$1" aes-only-public-key --private-key-stdin
}

# The store has no command for a shared delivery grant: it goes into the new database while the
# broker is stopped, with bound parameters.
#   add_shared_grant SQLITE_FILE CLIENT_ID USERNAME TOPIC_FILTER SHARE_GROUP
add_shared_grant() {
  /usr/bin/python3 - "$@" <<'PY'
import sqlite3, sys
db, client_id, username, topic_filter, group = sys.argv[1:6]
con = sqlite3.connect(db)
con.execute("PRAGMA foreign_keys = ON")
cur = con.execute(
    "INSERT OR IGNORE INTO zolt_subscription_grants(principal_id, topic_filter, delivery_mode, share_group) "
    "SELECT id, ?, 'shared', ? FROM zolt_principals WHERE client_id = ? AND username = ?",
    (topic_filter, group, client_id, username))
con.commit()
if cur.rowcount != 1:
    sys.exit("no principal for the shared grant")
PY
}

# Waits up to 10 s until PID accepts connections on PORT; status 1 if it exits or never does.
#   wait_serving PID PORT
wait_serving() {
  local _
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 1
    if /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' "$2" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Asks PID to stop with SIGINT, waits up to TENTHS tenths of a second, then kills it.
#   stop_serving PID [TENTHS]   (status: 0 stopped by SIGINT, 1 had to be killed)
stop_serving() {
  local _ status=1
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  kill -INT "$1" 2>/dev/null || true
  for _ in $(seq "${2:-100}"); do
    kill -0 "$1" 2>/dev/null || { status=0; break; }
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return $status
}
