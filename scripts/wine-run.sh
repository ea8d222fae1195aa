#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (CTest's cross-compiling emulator).
# The calling script sets WINEPREFIX and DISPLAY; run by hand it falls back to the build's prefix.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/../build/win32/wineprefix}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
