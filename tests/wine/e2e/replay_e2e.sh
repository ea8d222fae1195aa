#!/usr/bin/env bash
# A recording turned into per-channel files end to end: the native data server replays an EDF+
# file of known samples from its first sample as soon as the dumper has connected, the dumper
# (under Wine, driven through its window) dumps it in the Binary form until the end of the file
# stops the server, and every dump file is compared with the volts the file's samples stand for.
#
#   replay_e2e.sh DUMPER DLL NATIVE_SERVER WRITE_TEST_RECORDING DRIVER WORKDIR
#
# NATIVE_SERVER and WRITE_TEST_RECORDING are programs of the native tree (only the native server
# replays recordings). Runs inside the test environment of scripts/run-tests.sh (WINEPREFIX,
# DISPLAY, a warm wineserver).
set -uo pipefail
dumper=$1 dll=$2 server=$3 writer=$4 driver_exe=$5 work=$6
server_name="Replay E2E"

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
session_begin
mkdir -p "$work/recording" "$work/dump" || exit 1

for program in "$server" "$writer"; do
  [ -x "$program" ] || fail "$program is missing: build the native tree first"
done
wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"

# The recording, and per signal: id, label, rate as in file names, sample count, full scale (V).
"$writer" "$work/recording" >"$work/signals.tsv" || fail "write-test-recording"
mapfile -t signals <"$work/signals.tsv"
[ ${#signals[@]} -gt 0 ] || fail "the recording has no signals"

free_discovery_port

# Stopped until the dumper has connected, so that its files begin with the file's first sample;
# the end of the file then stops the server again.
printf 'wait-clients 1\nplay\n' >"$work/start.txt"
"$server" --name "$server_name" --port 0 --beacon-to 127.0.0.1:"$discovery_port" \
    --beacon-interval-ms 200 --initial-state stopped --block-ms 100 \
    --replay "$work/recording/recording.edf" --scenario "$work/start.txt" \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_started $!

start_dumper "$work/dump"
driver click 1009 || fail "Binary"
connect_to "$server_name"
driver wait-log "Stopped" 60 2 >/dev/null || fail "no Stopped at the end of the recording"
disconnect_and_close

grep -qF "end of the recording" "$work/server.err" || fail "the server did not reach the end"

# The log: the session, every signal as a channel, and the play states in their order.
for line in "Attempting connection to $server_name..." "Connected" "Disconnecting..." \
    "Disconnected"; do
  grep -qxF -- "$line" "$work/log.txt" || fail "log line missing: $line"
done
states=$(grep -xE 'Playing|Paused|Stopped' "$work/log.txt" | paste -sd ' ')
[ "$states" = "Stopped Playing Stopped" ] || fail "play states: $states"
grep -q '^Error' "$work/log.txt" && fail "an error in the log"

# The files: one per signal, named by id, label and rate, each holding every sample in volts.
dir=$(winepath -w "$work/dump")
files=("$work/dump"/,*.txt)  # the dump files; the session record lies beside them
[ ${#files[@]} -eq ${#signals[@]} ] || fail "expected ${#signals[@]} dump files, found ${#files[@]}"
[ "$(grep -c '^Opened file: ' "$work/log.txt")" -eq ${#signals[@]} ] ||
  fail "expected ${#signals[@]} Opened file lines"
for signal in "${signals[@]}"; do
  IFS=$'\t' read -r id label rate count full_scale <<<"$signal"
  grep -qxF "Channel Added: $id  $label  $rate" "$work/log.txt" || fail "no Channel Added for $id"
  f=("$work/dump/,$id-$label-$rate"-????????_??????.txt)
  [ -f "${f[0]}" ] || fail "no dump file for signal $id ($label, $rate)"
  grep -qxF "Opened file: $dir\\$(basename "${f[0]}")" "$work/log.txt" ||
    fail "no Opened line for ${f[0]}"
  python3 - "${f[0]}" "$work/recording/expected-$id.f64" "$count" "$full_scale" <<'EOF' ||
import sys
from array import array

def doubles(path):  # raw little-endian doubles, as the dumper's Binary form writes them
    values = array("d")
    with open(path, "rb") as file:
        data = file.read()
    if len(data) % 8:
        sys.exit(f"{path}: {len(data)} bytes, not whole samples")
    values.frombytes(data)
    if sys.byteorder != "little":
        values.byteswap()
    return values

dump, expected_path = sys.argv[1], sys.argv[2]
count, full_scale = int(sys.argv[3]), float(sys.argv[4])
actual, expected = doubles(dump), doubles(expected_path)
if len(expected) != count or len(actual) != count:
    sys.exit(f"{dump}: {len(actual)} samples, expected {count}")
# libbiosig scales by its own factor and offset, so the last bits may differ from ours: within a
# 1e-12 part of the signal's full scale (one step of the file is more than 1e-5 of it).
errors = [abs(a - e) for a, e in zip(actual, expected)]
wrong = [i for i in range(count) if not errors[i] <= 1e-12 * full_scale]  # NaN is wrong too
if wrong:
    i = wrong[0]
    sys.exit(f"{dump}: {len(wrong)} samples wrong, the first, {i}, is {actual[i]!r}"
             f" instead of {expected[i]!r}")
print(f"{dump}: {count} samples, largest difference {max(errors):.3g}")
EOF
    fail "content of signal $id"
done
echo "PASS"
