#!/usr/bin/env bash
# data-server.exe with the 32-bit liblsl.dll under Wine, checked by the native LSL tests (native
# outlets): every sample exact and in order, names, ids, units, block times and markers. Wine's
# sockets live in its wineserver's network namespace, so this script makes the namespace (only
# loopback up) and runs a wineserver of its own in it, on a copy of the prefix template.
#
# Usage: lsl_server_e2e.sh DATA_SERVER_EXE SERVER_TESTS LIBLSL_FOLDER (DUMPER_TEST_LIBLSL wins)
# Exit 77 (skipped) without liblsl.dll or without root.
set -euo pipefail
exe=$1 tests=$2
folder=${DUMPER_TEST_LIBLSL:-$3}
dll="$folder/win32-i686/liblsl.dll"
if [ ! -f "$dll" ]; then
  echo "skipped: no $dll (set DUMPER_TEST_LIBLSL to liblsl's folder)"
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "skipped: the LSL tests run in a network namespace of their own, which needs root"
  exit 77
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/lsl-wine-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cp -a "$WINE_TEMPLATE/." "$prefix"
export WINEPREFIX=$prefix DUMPER_TEST_LIBLSL=$folder
export LSL_TEST_SERVER_LIBRARY="Z:${dll//\//\\}"
out="$prefix/tests.log"
status=0
unshare -n bash -c '
  ip link set lo up
  # Kept 10 s after its last program, not for ever: a run killed at its time-out leaves none.
  wineserver -p10
  wine cmd /c exit </dev/null >/dev/null 2>&1
  LSL_TEST_NETNS_READY=1 DATA_SERVER_EXE="wine $1" "$2" \
    --gtest_filter="LslLoopback.ServesEvery*:LslLoopback.StreamThatStops*"
  status=$?
  wineserver -k
  exit $status' lsl_server_e2e "$exe" "$tests" >"$out" 2>&1 || status=$?
cat "$out"
# A test that skipped (saying why above) ran nothing.
if [ $status -eq 0 ] && ! grep -q '^\[  PASSED  \] 2 tests' "$out"; then exit 1; fi
exit $status
