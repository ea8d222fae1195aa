#!/usr/bin/env bash
# LSL streams recorded end to end: LSL outlets of the tests' own, the native data server with
# --lsl and the real dumper under Wine (Binary form), driven through its window. Checked: every
# sample of every file is what was pushed, in order; the session record's time points are the
# pushed timestamps (on the server's clock) within 1 ms; markers are events at their timestamps;
# the stream that stops and comes back keeps its files and shows its gap (an event and a time
# point, no made-up samples).
#
#   lsl_e2e.sh DUMPER DLL NATIVE_SERVER OUTLET DRIVER DUMP_TO_EDF LIBLSL_FOLDER WORKDIR
#
# Then dump-to-edf makes the recording a BDF+ file, whose annotations are the markers and the
# gap, as far apart as the record's events.
#
# DUMPER_TEST_LIBLSL wins over LIBLSL_FOLDER; exit 77 (skipped) without a native liblsl there or
# without root. liblsl multicasts on every interface and Wine's sockets live in its wineserver's
# network namespace, so the script runs itself again in a namespace of its own (only loopback
# up) with a wineserver of its own on a copy of the prefix template, and an Xvfb of its own on a
# display number no one uses (an X display's abstract socket belongs to a network namespace too,
# and the socket file of a number in /tmp may be another namespace's display).
set -uo pipefail
dumper=$1 dll=$2 server=$3 outlet=$4 driver_exe=$5 converter=$6
folder=${DUMPER_TEST_LIBLSL:-$7} work=$8
server_name="LSL E2E"

if [ -z "${LSL_E2E_INSIDE:-}" ]; then
  lib=""
  for f in "$folder"/linux-x86_64/liblsl.so*; do
    [ "$(head -c 4 "$f" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] && { lib=$f; break; }
  done
  [ -n "$lib" ] || { echo "skipped: no native liblsl in $folder/linux-x86_64"; exit 77; }
  unshare -n true 2>/dev/null ||
    { echo "skipped: the LSL tests run in a network namespace of their own, which needs root"; exit 77; }
  rm -rf "$work" && mkdir -p "$work" || exit 1
  cp -a "$WINE_TEMPLATE/." "$work/prefix" || exit 1
  export WINEPREFIX=$work/prefix LSL_E2E_INSIDE=1 LSL_E2E_LIB=$lib
  export LSLAPICFG=$folder/lsl_api.cfg
  unshare -n bash "$0" "$@"
  status=$?
  rm -rf "$work/prefix"
  exit $status
fi

ip link set lo up || exit 1
# A display number whose socket file no one has: an X server in another namespace that took the
# number of one already there would replace that one's socket file, which programs in other
# namespaces (with no abstract socket to reach) connect through.
n=$((90 + RANDOM % 100))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":$n"
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X$n" ] || { echo "Xvfb did not start on :$n"; exit 1; }
# Kept 10 s after its last program, not for ever: a run killed at its time-out leaves none.
wineserver -p10 && wine cmd /c exit </dev/null >/dev/null 2>&1
. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
# session_begin without emptying $work (the prefix lies there)
trap 'kill "$XVFB_PID"; session_cleanup; wineserver -k' EXIT
mkdir -p "$work/dump" "$work/pushed" || exit 1
wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"
free_discovery_port

"$server" --name "$server_name" --port 0 --beacon-to 127.0.0.1:"$discovery_port" \
    --beacon-interval-ms 200 --block-ms 100 --lsl --lsl-library "$LSL_E2E_LIB" \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_started $!

start_dumper "$work/dump"
driver click 1009 || fail "Binary"
connect_to "$server_name"
driver wait-log "Connected" 30 >/dev/null || fail "not connected"

# The outlets wait for the server's inlet before their first sample.
run_outlet() {  # NAME ARGS...: its output in $work/NAME.out
  local name=$1
  shift
  "$outlet" "$LSL_E2E_LIB" "$@" record="$work/pushed/$name" >"$work/$name.out" 2>/dev/null
}
run_outlet eeg name=EEG type=EEG source=amp-1 channels=4 rate=500 labels=1 unit=uV \
    samples=2000 chunk=10 & eeg=$!
run_outlet acc name=Acc type=Accelerometer channels=3 rate=100 format=float samples=300 \
    chunk=5 & acc=$!
# The markers while the EEG runs (2 s after its start), so that the BDF+ file has them in place.
( sleep 2 && run_outlet stim name=Stim type=Markers source=stim-1 rate=0 format=string samples=5 ) &
stim=$!
( run_outlet amp1 name=Amp type=EMG source=amp-2 channels=2 rate=200 samples=400 linger=0.2 &&
  sleep 1.5 &&
  run_outlet amp2 name=Amp type=EMG source=amp-2 channels=2 rate=200 first=400 samples=400 ) &
amp=$!
for pid in $eeg $acc $stim $amp; do wait $pid || fail "an outlet failed (pid $pid)"; done
sleep 1  # the last blocks reach the files
disconnect_and_close

grep -q '^Error' "$work/log.txt" && fail "an error in the log"
python3 - "$work" <<'PYEOF' || fail "the recording is not what was pushed"
import glob, json, os, sys, time
from array import array

work = sys.argv[1]
# liblsl's clock here is the monotonic clock; the server's is UTC, read together at its start.
offset_ns = time.time_ns() - time.monotonic_ns()

def doubles(path):
    a = array("d")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return a

def t0(name):
    for line in open(f"{work}/{name}.out"):
        if line.startswith("t0 "):
            return float(line.split()[1])
    sys.exit(f"{name}: no t0")

records = glob.glob(f"{work}/dump/session-*.jsonl")
if len(records) != 1:
    sys.exit(f"expected one session record, found {records}")
lines = [json.loads(l) for l in open(records[0])]
channels = {l["id"]: l for l in lines if l["rec"] == "channel"}
names = {l["name"]: l["id"] for l in channels.values()}

def expect_channel(name, pushed_values, pushed_times):
    if name not in names:
        sys.exit(f"no channel {name}: {sorted(names)}")
    ch = channels[names[name]]
    if ch["file"] is None:
        sys.exit(f"{name}: no file ({ch.get('file_error')})")
    got = doubles(f"{work}/dump/{ch['file']}")
    if list(got) != list(pushed_values):
        n = next((i for i, (a, b) in enumerate(zip(got, pushed_values)) if a != b),
                 min(len(got), len(pushed_values)))
        sys.exit(f"{name}: {len(got)} samples, {len(pushed_values)} pushed, first difference at {n}")
    # Every time point is the pushed timestamp of its sample, within 1 ms.
    points = [l for l in lines if l["rec"] == "time" and l["id"] == ch["id"]]
    if not points:
        sys.exit(f"{name}: no time point")
    for p in points:
        want = offset_ns + pushed_times[p["sample"]] * 1e9
        if p["server_ns"] is None or abs(p["server_ns"] - want) > 1e6:
            sys.exit(f"{name}: time point {p} is not the pushed {want:.0f}")
    return ch, points

def pushed(name, channels):
    return [doubles(f"{work}/pushed/{name}.{c}.f64") for c in range(channels)], \
        doubles(f"{work}/pushed/{name}.t.f64")

values, times = pushed("eeg", 4)
for c in range(4):
    ch, _ = expect_channel(f"EEG-L{c}", values[c], times)
    if ch["rate"] != 500:
        sys.exit(f"EEG-L{c}: rate {ch['rate']}")
units = {l["id"]: l["unit"] for l in lines if l["rec"] == "unit"}
if units.get(names["EEG-L0"]) != "uV":
    sys.exit(f"EEG-L0: unit {units.get(names['EEG-L0'])!r}")
values, times = pushed("acc", 3)
for c in range(3):
    expect_channel(f"Acc {c + 1}", values[c], times)

# The stream that stopped: one file per channel with both runs, and a time point where they meet.
v1, t1 = pushed("amp1", 2)
v2, t2 = pushed("amp2", 2)
for c in range(2):
    _, points = expect_channel(f"Amp {c + 1}", v1[c] + v2[c], t1 + t2)
    if not any(p["sample"] == 400 and p["why"] == "gap" for p in points):
        sys.exit(f"Amp {c + 1}: no gap time point at sample 400: {points}")
# Only Acc is removed, once per channel: without a source id liblsl cannot recover it, so it goes
# when its outlet ends; the others were still there (or recovering) at the disconnection.
removed = sorted(l["id"] for l in lines if l["rec"] == "removed")
if removed != sorted(names[f"Acc {c + 1}"] for c in range(3)):
    sys.exit(f"channels removed: {removed}")

events = [l for l in lines if l["rec"] == "event"]
markers = [l.split() for l in open(f"{work}/stim.out") if l.startswith("marker ")]
got = [e for e in events if e["text"].startswith("marker ")]
if [e["text"] for e in got] != [f"marker {m[1]}" for m in markers] or len(got) != 5:
    sys.exit(f"marker events {[e['text'] for e in got]}")
for e, m in zip(got, markers):
    if abs(e["server_ns"] - (offset_ns + float(m[2]) * 1e9)) > 1e6 or e["id"] is not None:
        sys.exit(f"marker event {e} is not at {m}")
gaps = [e for e in events if "gap of" in e["text"]]
if len(gaps) != 1 or "\"Amp\"" not in gaps[0]["text"]:
    sys.exit(f"gap events {gaps}")
due = offset_ns + (t1[-1] + 1 / 200) * 1e9
if abs(gaps[0]["server_ns"] - due) > 1e6:
    sys.exit(f"the gap event {gaps[0]} does not start at {due:.0f}")
print(f"{len(channels)} channels, {len(events)} events: every sample and time as pushed")
PYEOF

"$converter" -q -o "$work/recording.bdf" "$work/dump" || fail "dump-to-edf"
python3 - "$work" <<'PYEOF' || fail "the BDF+ file's annotations are not the record's events"
import glob, json, sys

work = sys.argv[1]
with open(f"{work}/recording.bdf", "rb") as f:
    data = f.read()
# BDF+: a 256-byte header, 256 bytes per signal, then records of 3-byte samples; the annotations
# are the signals labelled "BDF Annotations", lists of "+onset[\x15duration]\x14text\x14...\0".
ns = int(data[252:256])
records = int(data[236:244])
def field(offset, width):
    base = 256 + offset * ns
    return [data[base + i * width:base + (i + 1) * width].decode("latin-1").strip()
            for i in range(ns)]
labels = field(0, 16)
per_record = [int(x) for x in field(16 + 80 + 8 * 5 + 80, 8)]
record_bytes = 3 * sum(per_record)
header_bytes = 256 * (ns + 1)
annotations = []
for ann in [i for i, label in enumerate(labels) if label == "BDF Annotations"]:
    start = header_bytes + 3 * sum(per_record[:ann])
    for r in range(records):
        chunk = data[start + r * record_bytes:start + r * record_bytes + 3 * per_record[ann]]
        for tal in chunk.split(b"\0"):
            parts = tal.split(b"\x14")
            if len(parts) < 3:
                continue
            onset = float(parts[0].split(b"\x15")[0])
            annotations += [(onset, t.decode("utf-8")) for t in parts[1:-1] if t]
record = [json.loads(l) for l in open(glob.glob(f"{work}/dump/session-*.jsonl")[0])]
events = [l for l in record if l["rec"] == "event"]
for e in events:
    # The writer keeps 40 bytes of a text (with a note); the markers and the gap's start fit.
    found = [a for a in annotations if e["text"].startswith(a[1][:30])]
    if not found:
        sys.exit(f"no annotation for {e['text']!r}: {annotations}")
first = events[0]
t0 = [a for a in annotations if first["text"].startswith(a[1][:30])][0][0]
for e in events[1:]:
    onset = [a for a in annotations if e["text"].startswith(a[1][:30])][0][0]
    if abs((onset - t0) - (e["server_ns"] - first["server_ns"]) / 1e9) > 1e-3:
        sys.exit(f"{e['text']!r} at {onset - t0:.4f} s after the first, not "
                 f"{(e['server_ns'] - first['server_ns']) / 1e9:.4f}")
print(f"{len(events)} events as annotations")
PYEOF
echo "PASS"
