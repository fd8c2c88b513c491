#!/bin/sh
# Installer for TAVLO_INSTALL_SCRIPT: installs the stand-in engine with the
# ravik-install next to this script and exits with its status.
here=$(dirname -- "$(readlink -f -- "$0" 2>/dev/null || printf '%s' "$0")")
echo "Tavlo dev installer: running ravik-install..."
exec python3 "$here/ravik-install"
