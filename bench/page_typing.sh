#!/usr/bin/env bash
# Typing after 40 turns with 12 s previews against the same page with no turns (see bench/page_typing.mjs).
#   bench/page_typing.sh [RUNS]   (needs ui/node_modules and Debian's chromium)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/page_typing.mjs "${1:-5}"
