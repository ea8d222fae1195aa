#!/usr/bin/env bash
# The Windows package end to end: the zip's one folder and the guide's codes checked, unpacked
# into a fresh Wine prefix, register.cmd /user refused (Wine has no per-user registration),
# register.cmd run, demo-server.cmd started by its bare name, the packaged dumper connected to it
# through its window by the name typed in other letter case, a second of recording checked and
# read back with the guide's Python lines, then unregister.cmd run.
#
#   package_e2e.sh ZIP DRIVER USER_GUIDE WORKDIR
#
# Runs inside the test environment of scripts/run-tests.sh (DISPLAY, WINE_TEMPLATE).
set -uo pipefail
zip=$1 driver_exe=$2 guide=$3 work=$4
python=/usr/bin/python3  # Debian's, with python3-numpy

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
session_begin
free_discovery_port
mkdir -p "$work/out" || exit 1

# The guide tells the user to unpack the zip into C:\ and find the programs in C:\DataDumper.
outside=$(unzip -Z1 "$zip" | grep -v '^DataDumper/')
[ -z "$outside" ] || fail "the zip holds more than its DataDumper folder: $outside"
unzip -q "$zip" -d "$work" || exit 1
pkg="$work/DataDumper"
readme="$pkg/README-Windows.txt"
grep -q 'it holds one folder,' "$readme" && grep -q '(C:\\DataDumper)' "$readme" ||
  fail "README-Windows.txt does not say that the zip holds the folder DataDumper"

# Every connection result the user guide explains, the Windows guide explains too.
guide_codes=$(grep -o '^| `0x8[0-9a-f]\{7\}`\(, `0x8[0-9a-f]\{7\}`\)*' "$guide" | grep -o '0x8[0-9a-f]*' | sort -u)
[ "$(echo "$guide_codes" | wc -l)" -ge 10 ] || fail "no result codes found in $guide"
for code in $guide_codes; do
  grep -q "$code" "$readme" || fail "README-Windows.txt lacks the result code $code"
done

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

# By its bare name, as a user types it; the options after it reach the data server.
(cd "$pkg" && exec wine cmd /c demo-server.cmd --port 0 --beacon-to 127.0.0.1:$discovery_port \
    --beacon-interval-ms 200 >"$work/server.out" 2>"$work/server.err" </dev/null) &
server_started $!

dumper="$pkg/Dumper.exe"
start_dumper "$work/out"
[ "$(driver wait-server 30 | tr -d '\r')" = "Demo Server" ] || fail "the server box did not show Demo Server"
# Names in the list match without regard to case, as both guides say.
driver set-text 1004 "demo server" || fail "server box"
driver click 1001 || fail "Connect"
driver wait-log "Playing" 30 >/dev/null || fail "no Playing"
sleep 1.5
disconnect_and_close
grep -q '^Connected$' "$work/log.txt" || fail "demo server did not connect to Demo Server"

eeg=("$work/out"/,[0-7]-*-256.0-????????_??????.txt)
ecg=("$work/out"/,8-ECG-1000.0-????????_??????.txt)
[ ${#eeg[@]} -eq 8 ] && [ -f "${ecg[0]}" ] ||
  fail "expected the demo's eight EEG files and its ECG file, found: $(ls "$work/out")"
for f in "${eeg[@]}" "${ecg[@]}"; do
  lines=$(tr -cd '\n' <"$f" | wc -c)
  [ "$lines" -ge 256 ] || fail "$(basename "$f") holds only $lines samples"
done

# The guide's Python reader, its lines as they stand but for the file name, on the ECG file.
reader=$(grep -E '^ +(import numpy|text_samples = )' "$readme" | sed 's/^ *//; s/\r$//')
[ "$(echo "$reader" | wc -l)" -eq 2 ] || fail "README-Windows.txt lost its Python reader"
reader=$(echo "$reader" | sed "s|r\"[^\"]*\"|r\"$(basename "${ecg[0]}")\"|")
lines=$(tr -cd '\n' <"${ecg[0]}" | wc -c)
last=$(tail -n 1 "${ecg[0]}" | tr -d '\r')
read_back=$(cd "$work/out" && "$python" -c "$reader
print(len(text_samples), float(text_samples[-1]) == float('$last'))") ||
  fail "the guide's Python reader failed"
[ "$read_back" = "$lines True" ] ||
  fail "the guide's Python reader gave '$read_back' for $lines samples ending in $last"

wine cmd /c "$(winepath -w "$pkg/unregister.cmd")" </dev/null || fail "unregister.cmd"
echo "PASS"
