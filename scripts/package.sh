#!/usr/bin/env bash
# Builds the Windows package, build/win32/DataDumper-win32.zip: Dumper.exe, DataClient.dll,
# data-server.exe, the registration scripts, the demo server's start script, an example scenario
# and the guide for Windows users (package/README-Windows.txt). The Windows build makes it from
# the same programs the tests exercise.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
echo "$top/build/win32/DataDumper-win32.zip"
