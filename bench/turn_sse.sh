#!/usr/bin/env bash
# The turn client's event-stream parser against eventsource-parser (see bench/turn_sse.mjs).
#   bench/turn_sse.sh [RUNS]   (after ui's npm packages are installed; bench/run does that)
# A round takes about a second, so it runs three rounds for every run asked for.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d ui/node_modules/eventsource-parser ] || { echo "ui's npm packages are missing: run scripts/setup" >&2; exit 1; }
# Extra CA certificates cost Node a few hundred ms at start and serve no purpose here.
exec env -u NODE_EXTRA_CA_CERTS node --expose-gc bench/turn_sse.mjs "$(( ${1:-5} * 3 ))"
