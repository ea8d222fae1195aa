#!/usr/bin/env bash
# The demo recording converted and loaded in MNE: the dumper under Wine records the demo source of
# scripts/run-dumper.sh for a few seconds (Text form), the native dump-to-edf converts it, and the
# MNE example of docs/user-guide.md runs against the result as it stands in the guide (only the
# file name changed); its output and the samples MNE reads are checked against the dump files.
#
#   export_mne_e2e.sh DUMPER DLL SERVER DRIVER DUMP_TO_EDF USER_GUIDE WORKDIR
#
# Runs inside the test environment of scripts/run-tests.sh (WINEPREFIX, DISPLAY, a warm
# wineserver).
set -uo pipefail
dumper=$1 dll=$2 server=$3 driver_exe=$4 dump_to_edf=$5 guide=$6 work=$7
python=/usr/bin/python3  # Debian's, with python3-mne

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
session_begin
free_discovery_port
"$python" -c "import mne" 2>/dev/null || fail "no python3-mne for $python"

wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"

# The demo source: eight EEG-like channels at 256 Hz and an ECG-like one at 1 kHz.
channels=()
i=0
for name in Fp1 Fp2 C3 C4 P3 P4 O1 O2; do
  channels+=(--channel "$i:$name:256:mixed")
  i=$((i + 1))
done
channels+=(--channel "8:ECG:1000:sine")
wine "$server" --name "Demo Server" --port 0 --beacon-to 127.0.0.1:$discovery_port \
    --beacon-interval-ms 200 --initial-state playing "${channels[@]}" \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_started $!

start_dumper "$work"
connect_to "Demo Server"
driver wait-log "Playing" 30 >/dev/null || fail "no Playing"
sleep 4
disconnect_and_close

dumps=("$work"/,*.txt)
[ ${#dumps[@]} -eq 9 ] || fail "expected nine dump files, found ${#dumps[@]}"
"$dump_to_edf" "$work" >"$work/convert.out" 2>"$work/convert.err" ||
  fail "dump-to-edf: $(cat "$work/convert.err")"
bdf=$(cat "$work/convert.out")
[ -f "$bdf" ] || fail "no output file: $bdf"

# The guide's example: the first python block after its heading "Load it in MNE".
example="$work/example.py"
awk '/^### Load it in MNE/ {section = 1} section && /^```python/ {inside = 1; next}
     inside && /^```/ {exit} inside {print}' "$guide" >"$example"
grep -q "read_raw_bdf" "$example" || fail "no MNE example found in $guide"
sed -i "s|\"recording-[0-9_]*\.bdf\"|\"$bdf\"|" "$example"
grep -qF "\"$bdf\"" "$example" || fail "the example names no recording-STAMP.bdf to replace"
(cd "$work" && "$python" "$example") >"$work/example.out" 2>"$work/example.err" ||
  fail "the guide's MNE example failed: $(cat "$work/example.err")"
cat "$work/example.out"
grep -q "Recording start" "$work/example.out" || fail "the example printed no start annotation"
grep -q "Fp1.*ECG" "$work/example.out" || fail "the example printed no channel names"

# What MNE reads, against the dump files: the channel at the file's highest rate sample for sample
# within half a step of its text (MNE gives volts); the others, which MNE resamples to that rate,
# as the same waveform. A channel placed later than the file's start by the session record begins
# where its "NAME starts" annotation says; with a record, each channel's first sample lies in the
# file within 1 ms of the server's time of it.
record=("$work"/session-*.jsonl)
[ -f "${record[0]}" ] || record=("")
"$python" - "$bdf" "${record[0]}" "${dumps[@]}" <<'EOF' || fail "MNE's samples differ from the dump files"
import datetime, json, os, re, sys
import mne
import numpy as np
raw = mne.io.read_raw_bdf(sys.argv[1], preload=True, verbose="error")
data = raw.get_data()
starts = {a["description"][: -len(" starts")]: a["onset"] for a in raw.annotations
          if a["description"].endswith(" starts")}
first_ns = {}  # the server's time of each channel's first sample, by its dump file's name
files = {}  # the dump file of each channel id
offset_min = None  # the local time's offset from UTC
if sys.argv[2]:
    for line in open(sys.argv[2], encoding="utf-8"):
        rec = json.loads(line)
        if rec.get("rec") == "connection" and offset_min is None:
            offset_min = rec["local_offset_min"]
        if rec.get("rec") == "channel" and rec.get("file"):
            files[rec["id"]] = rec["file"]
        if rec.get("rec") == "time" and rec.get("why") == "first" and rec.get("server_ns"):
            first_ns.setdefault(files[rec["id"]], rec["server_ns"])
placed = {}  # where each channel's first sample lies in the file, and where the server took it
signals = int(open(sys.argv[1], "rb").read(256)[252:256])  # annotation signals included
header = open(sys.argv[1], "rb").read(256 * (signals + 1))
def field(offset, width, i):
    start = 256 + offset * signals + i * width
    return header[start:start + width].decode().strip()
fastest = raw.info["sfreq"]
for path in sys.argv[3:]:
    m = re.search(r",(\d+)-(.*)-([0-9.]+)-\d{8}_\d{6}\.txt$", path)
    name, rate = m.group(2), float(m.group(3))
    samples = np.loadtxt(path)
    k = raw.ch_names.index(name)
    pad = round(starts.get(name, 0) * rate)
    if os.path.basename(path) in first_ns:
        placed[name] = (pad / rate, first_ns[os.path.basename(path)] / 1e9)
    unit = {"uV": 1e-6, "mV": 1e-3, "V": 1.0}[field(96, 8, k)]
    step = (float(field(112, 8, k)) - float(field(104, 8, k))) * unit / (2**24 - 1)
    if rate == fastest:
        got = data[k, pad : pad + len(samples)]
        worst = np.max(np.abs(got - samples)) / step
        print(f"{name}: {len(samples)} samples at {rate} Hz, worst {worst:.3f} steps")
        ok = len(got) == len(samples) and worst <= 0.5 + 1e-6
    else:
        times = (pad + np.arange(len(samples))) / rate
        got = np.interp(times, np.arange(data.shape[1]) / fastest, data[k])
        r = np.corrcoef(got[10:-10], samples[10:-10])[0, 1]
        print(f"{name}: {len(samples)} samples at {rate} Hz, correlation {r:.4f}")
        ok = r > 0.99
    if not ok:
        sys.exit(1)
if sys.argv[2]:
    # The file's start, UTC: the header's local date and time, less the record's offset, and the
    # fraction of a second that the first data record's first annotation gives.
    head = open(sys.argv[1], "rb").read(256 * (signals + 1) + 64 * 1024)
    day, month, year = (int(x) for x in head[168:176].decode().split("."))
    hour, minute, second = (int(x) for x in head[176:184].decode().split("."))
    local = datetime.datetime(2000 + year if year < 85 else 1900 + year, month, day, hour, minute,
                              second, tzinfo=datetime.timezone.utc)
    counts = [int(field(216, 8, i)) for i in range(signals)]
    annotation = next(i for i in range(signals) if field(0, 16, i).endswith("Annotations"))
    tal = 256 * (signals + 1) + 3 * sum(counts[:annotation])
    fraction = float(head[tal : head.index(b"\x14", tal)].decode())
    start = local.timestamp() - offset_min * 60 + fraction
    for name, (in_file, by_server) in sorted(placed.items()):
        error = start + in_file - by_server
        print(f"{name}: first sample placed {1e3 * error:+.3f} ms from the server's time of it")
        if abs(error) > 1e-3:
            sys.exit(1)
    if len(placed) != len(sys.argv) - 3:
        sys.exit(f"the record gives first times for {len(placed)} of {len(sys.argv) - 3} channels")
EOF
echo "PASS"
