#!/usr/bin/env bash
# Our JSON-RPC engine client against the MCP TypeScript SDK client (see bench/mcp_rpc.py).
#   bench/mcp_rpc.sh [RUNS]   (after the build; bench/run builds first)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/mcp_rpc.py build "${1:-11}"
