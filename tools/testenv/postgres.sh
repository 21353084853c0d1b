# Sourced by tools/test.sh. Starts a throwaway PostgreSQL cluster on 127.0.0.42:1433 for the tests
# and stops it when the calling shell exits. Exports MARJOLA_TEST_PG_* for the tests.

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$pg_bin" ]; then
  echo "PostgreSQL server binaries not found" >&2
  return 1
fi

# The folder holds the password file and the server's socket: only the cluster's owner may enter
# it (root, who runs the tests, enters it all the same).
MARJOLA_PG_DIR=$(mktemp -d /tmp/marjola-pg.XXXXXX)
chmod 700 "$MARJOLA_PG_DIR"
export MARJOLA_TEST_PG_HOST=127.0.0.42
export MARJOLA_TEST_PG_PORT=1433
export MARJOLA_TEST_PG_USER=marjola_admin
export MARJOLA_TEST_PG_PASSWORD='Adm1n-Test-Pass'
export MARJOLA_TEST_PG_DRIVER='PostgreSQL Unicode'

pg_as() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

if [ "$(id -u)" -eq 0 ]; then chown postgres "$MARJOLA_PG_DIR"; fi
(umask 077 && printf '%s\n' "$MARJOLA_TEST_PG_PASSWORD" > "$MARJOLA_PG_DIR/pw")
if [ "$(id -u)" -eq 0 ]; then chown postgres "$MARJOLA_PG_DIR/pw"; fi
pg_as "$pg_bin/initdb" -D "$MARJOLA_PG_DIR/data" -U "$MARJOLA_TEST_PG_USER" --pwfile="$MARJOLA_PG_DIR/pw" \
  --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$MARJOLA_PG_DIR/initdb.log" 2>&1 || {
  cat "$MARJOLA_PG_DIR/initdb.log" >&2
  return 1
}
pg_as "$pg_bin/pg_ctl" -D "$MARJOLA_PG_DIR/data" -l "$MARJOLA_PG_DIR/server.log" -w \
  -o "-c listen_addresses=$MARJOLA_TEST_PG_HOST -p $MARJOLA_TEST_PG_PORT -k $MARJOLA_PG_DIR -c fsync=off" start >/dev/null || {
  cat "$MARJOLA_PG_DIR/server.log" >&2
  return 1
}
export MARJOLA_TEST_PG_DATA="$MARJOLA_PG_DIR/data"
export MARJOLA_TEST_PG_CTL="$pg_bin/pg_ctl"
export MARJOLA_TEST_PG_SOCKET_DIR="$MARJOLA_PG_DIR"

marjola_stop_postgres() {
  pg_as "$pg_bin/pg_ctl" -D "$MARJOLA_PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$MARJOLA_PG_DIR"
}
