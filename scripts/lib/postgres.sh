# A throwaway PostgreSQL 15 for the tests and benchmarks: start_postgres makes a cluster in a
# fresh folder under /tmp, starts it on 127.0.0.1 and a free port and exports KEL_TEST_PG
# (its admin URL); stop_postgres ends it and removes the folder. initdb refuses root, so the
# cluster then belongs to postgres. PG_CORES (a taskset core list) pins the server and the
# backends it starts to those cores. Source after common.sh.

PGTMP=""
pg_user=""

as_pg() {
  if [ -n "$pg_user" ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi
}

start_postgres() {
  local port
  PGTMP=$(mktemp -d /tmp/kel-pg.XXXXXX)
  if [ "$(id -u)" = 0 ]; then
    pg_user=postgres
    chown postgres: "$PGTMP"
  fi
  log "starting PostgreSQL"
  as_pg "$PGBIN/initdb" -D "$PGTMP/data" -U postgres -A trust -E UTF8 --no-sync >"$PGTMP/initdb.log" 2>&1 \
    || { cat "$PGTMP/initdb.log" >&2; die "initdb failed"; }
  port=$(free_port)
  local pin=()
  if [ -n "${PG_CORES:-}" ]; then pin=(taskset --cpu-list "$PG_CORES"); fi
  if ! as_pg "${pin[@]}" "$PGBIN/pg_ctl" -D "$PGTMP/data" -l "$PGTMP/server.log" -w -t 60 \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$PGTMP -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300 -c timezone=UTC" \
    start >/dev/null; then
    tail -n 30 "$PGTMP/server.log" >&2 || true
    die "PostgreSQL could not be started"
  fi
  export KEL_TEST_PG="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
}

stop_postgres() {
  [ -n "$PGTMP" ] || return 0
  as_pg "$PGBIN/pg_ctl" -D "$PGTMP/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PGTMP"
  PGTMP=""
}
