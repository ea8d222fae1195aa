#!/usr/bin/env bash
# The user guide's reader of the session record, as it stands in the guide: run on a record of two
# connections (a hostile channel name, a channel without a file, a rate change, events, both kinds
# of end), its output must be what the guide promises, and its sample_time_ns must place samples
# on both sides of the rate change.
#
#   record_reader_test.sh USER_GUIDE RECORD EXPECTED_OUTPUT WORKDIR
set -uo pipefail
guide=$1 record=$2 expected=$3 work=$4
mkdir -p "$work" || exit 1
reader="$work/read_record.py"
awk '/^### Reading the record in Python/ {s = 1} s && /^```python/ {i = 1; next}
     i && /^```/ {exit} i {print}' "$guide" >"$reader"
grep -q "def sample_time_ns" "$reader" || { echo "FAIL: no reader in $guide"; exit 1; }
PYTHONIOENCODING=utf-8 python3 "$reader" "$record" >"$work/out.txt" 2>"$work/err.txt" ||
  { echo "FAIL: the reader failed: $(cat "$work/err.txt")"; exit 1; }
diff -u "$expected" "$work/out.txt" || { echo "FAIL: the reader's output differs"; exit 1; }
python3 - "$reader" "$record" <<'PY' || exit 1
import sys
namespace = {"__name__": "reader"}
exec(open(sys.argv[1]).read(), namespace)
first = namespace["read_record"](sys.argv[2])[0]
place = namespace["sample_time_ns"]
t0 = 1798186316100000000  # the first point of channel 0, at 256 Hz until sample 768
cases = {0: t0, 767: t0 + round(767 * 1e9 / 256), 768: 1798186319100000000,
         1000: 1798186319100000000 + 232 * 10**9 // 512}
for k, want in cases.items():
    got = place(first, 0, k)
    if got != want:
        sys.exit("FAIL: sample %d placed at %s, not %s" % (k, got, want))
if place(first, 100, 5) != 1798186316160000000 + 500000000:
    sys.exit("FAIL: without server times the dumper's receive time places the channel")
PY
echo "PASS"
