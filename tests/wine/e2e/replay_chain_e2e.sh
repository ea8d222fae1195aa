#!/usr/bin/env bash
# A replayed session through the whole chain: the native data server replays a BDF+ file of a lab
# session (an EEG signal, a temperature and the status channel of the trigger lines, with the
# annotations "Stimulus A" at 2 s, "Eyes closed" at 10 s for 5 s and "Stimulus B" at 15.5 s), the
# dumper under Wine records it with its session record, and the native dump-to-edf turns the dump
# files and the record into one BDF+ file, read back through MNE: the three annotations come back
# at their times, the trigger channel is a signal of its own with the trigger lines, and the
# units are the file's.
#
#   replay_chain_e2e.sh DUMPER DLL NATIVE_SERVER WRITE_TEST_RECORDING DRIVER DUMP_TO_EDF WORKDIR
#
# NATIVE_SERVER, WRITE_TEST_RECORDING and DUMP_TO_EDF are programs of the native tree. Runs inside
# the test environment of scripts/run-tests.sh (WINEPREFIX, DISPLAY, a warm wineserver).
set -uo pipefail
dumper=$1 dll=$2 server=$3 writer=$4 driver_exe=$5 dump_to_edf=$6 work=$7
server_name="Replay Chain"
python=/usr/bin/python3  # Debian's, with python3-mne

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
session_begin
mkdir -p "$work/recording" "$work/dump" || exit 1

for program in "$server" "$writer" "$dump_to_edf"; do
  [ -x "$program" ] || fail "$program is missing: build the native tree first"
done
"$python" -c "import mne" 2>/dev/null || fail "no python3-mne for $python"
wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"

"$writer" --session "$work/recording" >"$work/signals.tsv" || fail "write-test-recording"
free_discovery_port

# Stopped until the dumper has connected, so that its files begin with the file's first sample;
# the end of the file then stops the server again.
printf 'wait-clients 1\nplay\n' >"$work/start.txt"
"$server" --name "$server_name" --port 0 --beacon-to 127.0.0.1:"$discovery_port" \
    --beacon-interval-ms 200 --initial-state stopped --block-ms 100 \
    --replay "$work/recording/session.bdf" --scenario "$work/start.txt" \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_started $!

start_dumper "$work/dump"
connect_to "$server_name"
driver wait-log "Stopped" 60 2 >/dev/null || fail "no Stopped at the end of the recording"
disconnect_and_close

records=("$work/dump"/session-*.jsonl)
[ -f "${records[0]}" ] || fail "no session record in $work/dump"
"$dump_to_edf" "$work/dump" >"$work/convert.out" 2>"$work/convert.err" ||
  fail "dump-to-edf: $(cat "$work/convert.err")"
cat "$work/convert.err"
bdf=$(cat "$work/convert.out")
[ -f "$bdf" ] || fail "no output file: $bdf"

# The annotations to 10 ms: the file starts up to one sample period (3.9 ms at 256 Hz) before the
# first sample, and the replay's first sample is the recording's.
"$python" - "$bdf" <<'EOF' || fail "the converted session differs from the replayed recording"
import sys
import mne
import numpy as np
# Status as a signal of values (a stim channel would be read as raw digital values).
raw = mne.io.read_raw_bdf(sys.argv[1], preload=True, stim_channel=None, verbose="error")
print(raw.ch_names, raw.info["sfreq"], "Hz")
for a in raw.annotations:
    print(f"{a['onset']:8.4f} s  {a['duration']:6.3f} s  {a['description']}")
expected = [(2.0, 0.0, "Stimulus A"), (10.0, 5.0, "Eyes closed"), (15.5, 0.0, "Stimulus B")]
for onset, duration, text in expected:
    found = [a for a in raw.annotations if a["description"] == text]
    if len(found) != 1 or abs(found[0]["onset"] - onset) > 0.01 or \
            abs(found[0]["duration"] - duration) > 1e-3:
        sys.exit(f"{text}: expected once at {onset} s for {duration} s, found {found}")
if "Status" not in raw.ch_names:
    sys.exit("no Status channel")
# The trigger lines: line 1 pulses every half second, line 2 is held during "Eyes closed".
status = np.round(raw.get_data(picks=["Status"])[0]).astype(int)
rises = np.count_nonzero(np.diff(status & 1) == 1) + (status[0] & 1)
held = np.flatnonzero(status & 2) / raw.info["sfreq"]
print(f"Status: {rises} pulses of line 1, line 2 from {held[0]:.3f} to {held[-1]:.3f} s")
if not set(np.unique(status)) <= {0, 1, 2, 3} or rises != 32:
    sys.exit("the trigger lines are not the recording's")
if abs(held[0] - 10.0) > 0.01 or abs(held[-1] - 15.0) > 0.01:
    sys.exit("line 2 is not held during Eyes closed")
EOF
grep -q '^dump-to-edf:' "$work/convert.err" && fail "dump-to-edf refused something"
echo "PASS"
