#!/usr/bin/env bash
# Unit tests of the browser client (Vitest), for CTest.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || { echo "error: web/node_modules is missing: run scripts/setup" >&2; exit 1; }
exec npm test --silent -- --maxWorkers=1
