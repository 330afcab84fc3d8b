# Shared by the scripts: paths and small helpers. Source it, don't run it.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${KEL_BUILD_DIR:-$ROOT/build}
PGBIN=${KEL_PGBIN:-/usr/lib/postgresql/15/bin}
JOBS=${KEL_JOBS:-$(nproc)}

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# as_root CMD...: runs CMD as root (directly when we are root).
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# A free TCP port on 127.0.0.1, probing upward from a random start below the system's
# ephemeral range, which outgoing connections draw from.
free_port() {
  local port=$(( 20000 + RANDOM % 12000 )) i
  for i in $(seq 1 200); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"; return 0
    fi
    port=$(( port + 1 ))
  done
  die "no free port found"
}
