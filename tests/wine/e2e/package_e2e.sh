#!/usr/bin/env bash
# The Windows package end to end: unpacked into a fresh Wine prefix, register.cmd /user refused
# (Wine has no per-user registration), register.cmd run, the packaged dumper connected to the
# packaged data server through its window, a second of recording checked, then unregister.cmd run.
#
#   package_e2e.sh ZIP DRIVER WORKDIR
#
# Runs inside the test environment of scripts/run-tests.sh (DISPLAY, WINE_TEMPLATE).
set -uo pipefail
zip=$1 driver_exe=$2 work=$3
discovery_port=47393

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
session_begin
mkdir -p "$work/out" || exit 1
unzip -q "$zip" -d "$work" || exit 1
pkg="$work/DataDumper"
export WINEPREFIX="$work/prefix"
cp -a "$WINE_TEMPLATE" "$WINEPREFIX" || exit 1
wineserver -p
# The exit trap also stops this prefix's own wineserver.
trap 'session_cleanup; wineserver -k 2>/dev/null; wineserver -w 2>/dev/null' EXIT

# Wine ignores per-user registrations: the per-user form must say so and register nothing, rather
# than report a registration that the dumper would not find.
user_out=$(wine cmd /c "$(winepath -w "$pkg/register.cmd")" /user </dev/null | tr -d '\r') &&
  fail "register.cmd /user succeeded under Wine: $user_out"
case "$user_out" in
  *"Wine ignores per-user COM registrations"*"without /user"*) ;;
  *) fail "register.cmd /user under Wine did not send the user to the machine-wide form: $user_out" ;;
esac
[[ "$user_out" == *"registered."* ]] && fail "register.cmd /user under Wine said: $user_out"
wine reg query 'HKCU\Software\Classes\CLSID' /s </dev/null 2>/dev/null | grep -qi 'DataClient' &&
  fail "register.cmd /user under Wine wrote a per-user registration"

wine cmd /c "$(winepath -w "$pkg/register.cmd")" </dev/null || fail "register.cmd"

export DATACLIENT_DISCOVERY_PORT=$discovery_port
wine "$pkg/data-server.exe" --name "Packaged Server" --port 0 \
    --beacon-to 127.0.0.1:$discovery_port --beacon-interval-ms 200 --channels 3 --rate 500 \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_started $!

dumper="$pkg/Dumper.exe"
start_dumper "$work/out"
connect_to "Packaged Server"
driver wait-log "Playing" 30 >/dev/null || fail "no Playing"
sleep 1.5
disconnect_and_close

files=("$work/out"/,*-500.0-????????_??????.txt)
[ ${#files[@]} -eq 3 ] || fail "expected three dump files, found ${#files[@]}"
for f in "${files[@]}"; do
  lines=$(tr -cd '\n' <"$f" | wc -c)
  [ "$lines" -ge 250 ] || fail "$(basename "$f") holds only $lines samples"
done

wine cmd /c "$(winepath -w "$pkg/unregister.cmd")" </dev/null || fail "unregister.cmd"
echo "PASS"
