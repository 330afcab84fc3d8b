#!/usr/bin/env bash
# End-to-end test of the browser client in headless Chromium, for CTest. Against the
# mock server in e2e/ unless KEL_E2E_URL names a freshly installed real server.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || { echo "error: web/node_modules is missing: run scripts/setup" >&2; exit 1; }
[ -f ../internal/web/dist/index.html ] || { echo "error: the client is not built: run scripts/build" >&2; exit 1; }
# "fps": only the frame-rate measurements (runtime and designer), which CTest runs alone.
if [ "${1:-}" = fps ]; then exec npm run --silent e2e:fps; fi
exec npm run --silent e2e
