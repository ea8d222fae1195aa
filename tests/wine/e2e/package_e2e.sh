#!/usr/bin/env bash
# The Windows package end to end: unpacked into a fresh Wine prefix, register.cmd run, the
# packaged dumper connected to the packaged data server through its window, a second of
# recording checked, then unregister.cmd run.
#
#   package_e2e.sh ZIP DRIVER WORKDIR
#
# Runs inside the test environment of scripts/run-tests.sh (DISPLAY, WINE_TEMPLATE).
set -uo pipefail
zip=$1 driver_exe=$2 work=$3
discovery_port=47393

rm -rf "$work" && mkdir -p "$work/out" || exit 1
unzip -q "$zip" -d "$work" || exit 1
pkg="$work/DataDumper"
export WINEPREFIX="$work/prefix"
cp -a "$WINE_TEMPLATE" "$WINEPREFIX" || exit 1
wineserver -p
server_pid="" dumper_pid=""
cleanup() {
  [ -n "$dumper_pid" ] && kill "$dumper_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  wineserver -k 2>/dev/null
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/log.txt" ] && { echo "--- dumper log"; cat "$work/log.txt"; }
  exit 1
}
driver() { wine "$driver_exe" "$@" </dev/null; }

wine cmd /c "$(winepath -w "$pkg/register.cmd")" </dev/null || fail "register.cmd"

export DATACLIENT_DISCOVERY_PORT=$discovery_port
wine "$pkg/data-server.exe" --name "Packaged Server" --port 0 \
    --beacon-to 127.0.0.1:$discovery_port --beacon-interval-ms 200 --channels 3 --rate 500 \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_pid=$!

cd "$work/out" || exit 1
wine "$pkg/Dumper.exe" </dev/null >/dev/null 2>&1 &
dumper_pid=$!
driver find 60 || fail "no dumper window"
[ "$(driver wait-server 30 | tr -d '\r')" = "Packaged Server" ] || fail "the server box did not show the server"
driver click 1001 || fail "Connect"
driver wait-log "Playing" 30 >/dev/null || fail "no Playing"
sleep 1.5
driver click 1003 || fail "Disconnect"
driver wait-log "Disconnected" 30 >/dev/null || fail "no Disconnected"
driver log >"$work/log.txt"
driver close 30 || fail "the dumper did not close"
wait "$dumper_pid"
dumper_pid=""

files=("$work/out"/,*-500.0-????????_??????.txt)
[ ${#files[@]} -eq 3 ] || fail "expected three dump files, found ${#files[@]}"
for f in "${files[@]}"; do
  lines=$(tr -cd '\n' <"$f" | wc -c)
  [ "$lines" -ge 250 ] || fail "$(basename "$f") holds only $lines samples"
done

wine cmd /c "$(winepath -w "$pkg/unregister.cmd")" </dev/null || fail "unregister.cmd"
echo "PASS"
