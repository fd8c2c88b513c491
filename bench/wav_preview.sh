#!/usr/bin/env bash
# Our WAV preview against sox on 60 s renders (see bench/wav_preview.py).
#   bench/wav_preview.sh [RUNS]   (after the build; bench/run builds first)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/wav_preview.py build "${1:-21}"
