#!/usr/bin/env bash
# read_local_audio_base64 through tavlo-headless against base64 -w0 on a 6 MiB WAV
# (see bench/audio_base64.py).
#   bench/audio_base64.sh [RUNS]   (after the build; bench/run builds first)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/audio_base64.py build "${1:-21}"
