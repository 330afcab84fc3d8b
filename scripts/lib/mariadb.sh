# A throwaway MariaDB for the outside-database tests: start_mariadb makes a data folder
# under $1, starts mariadbd on 127.0.0.1 and a free port with its own socket, adds an
# administrator account and exports KEL_TEST_MARIADB (user:password@127.0.0.1:port).
# stop_mariadb ends it. Source after common.sh.

MARIADB_PID=""
MARIADB_DIR=""

start_mariadb() {
  MARIADB_DIR=$1
  local port user_opt=() i
  mkdir -p "$MARIADB_DIR"
  if [ "$(id -u)" = 0 ]; then user_opt=(--user=root); fi
  mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$MARIADB_DIR/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$MARIADB_DIR/install.log" 2>&1 \
    || { cat "$MARIADB_DIR/install.log" >&2; return 1; }
  # mariadbd cannot take a port the system picks and report it: a port another program
  # took between the probe and the start is tried again with another.
  local try up
  for try in 1 2 3 4 5; do
    port=$(free_port)
    : >"$MARIADB_DIR/server.log"
    mariadbd --no-defaults "${user_opt[@]}" --datadir="$MARIADB_DIR/data" \
      --socket="$MARIADB_DIR/sock" --pid-file="$MARIADB_DIR/pid" --port="$port" \
      --bind-address=127.0.0.1 --skip-name-resolve --innodb-flush-log-at-trx-commit=0 \
      --log-error="$MARIADB_DIR/server.log" &
    MARIADB_PID=$!
    up=""
    for i in $(seq 1 120); do
      if mariadb-admin --no-defaults --socket="$MARIADB_DIR/sock" -u root ping >/dev/null 2>&1; then
        up=1
        break
      fi
      kill -0 "$MARIADB_PID" 2>/dev/null || break
      sleep 0.5
    done
    [ -n "$up" ] && break
    wait "$MARIADB_PID" 2>/dev/null || true
    grep -q "Address already in use" "$MARIADB_DIR/server.log" || break
  done
  mariadb --no-defaults --socket="$MARIADB_DIR/sock" -u root -e \
    "CREATE USER 'kel'@'127.0.0.1' IDENTIFIED BY 'kel-admin'; GRANT ALL ON *.* TO 'kel'@'127.0.0.1' WITH GRANT OPTION;" \
    || { tail -n 30 "$MARIADB_DIR/server.log" >&2 || true; return 1; }
  export KEL_TEST_MARIADB="kel:kel-admin@127.0.0.1:$port"
}

stop_mariadb() {
  if [ -n "$MARIADB_PID" ]; then
    kill "$MARIADB_PID" 2>/dev/null || true
    wait "$MARIADB_PID" 2>/dev/null || true
  fi
  [ -n "$MARIADB_DIR" ] && rm -rf "$MARIADB_DIR"
  return 0
}
