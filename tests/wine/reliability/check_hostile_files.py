#!/usr/bin/env python3
"""Checks the dump files of hostile_e2e.sh, reading them as the user guide shows.

    check_hostile_files.py OUTDIR LOG BINARY_ID CASE [CASE ...]

Case N (from 1) wrote channel N, named CaseN: the good block [1, 2, 3], and for the cases whose
connection stays sound, what followed it and the second good block [4, 5]. Channel BINARY_ID
holds the numbers in the binary form, the other channels are in the text form. The channels of
the hostile names either hold their one sample or were refused with a log line.
Exits 1 with a line per fault; 2 when numpy is missing (the reading examples need it).
"""
import glob
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_server as hs  # noqa: E402

try:
    import numpy as np
except ImportError:
    print("SKIP: numpy is missing, so the user guide's reading examples cannot run")
    sys.exit(2)

# The hostile names that make a file (the others are refused).
OPENED_NAMES = {b"CON", b"NUL", b"COM1", b"LPT1", b"AUX", b"..", b"...", b"trailing. ", b"\xe9\xff"}

faults = []


def one_file(outdir, channel, name="Case"):
    pattern = os.path.join(glob.escape(outdir), ",%d-%s*.txt" % (channel, name))
    found = glob.glob(pattern)
    if len(found) != 1:
        faults.append("channel %d: %d files" % (channel, len(found)))
        return None
    return found[0]


def same_number(read, sent):
    if math.isnan(sent):
        return math.isnan(read)
    return read == sent and math.copysign(1, read) == math.copysign(1, sent)


def check_text(path, sent, what):
    # The user guide's example for the text form.
    read = np.loadtxt(path, dtype=np.float64, ndmin=1)
    # Seven digits in text: every value read back is the nearest double of its "%e" text.
    expected = [float("%e" % v) if math.isfinite(v) else v for v in sent]
    if len(read) != len(expected) or not all(same_number(r, e) for r, e in zip(read, expected)):
        faults.append("%s: text form read back as %r, sent %r" % (what, list(read), sent))


def check_binary(path, sent_bits, what):
    # The user guide's example for the binary form.
    read = np.fromfile(path, dtype="<f8")
    raw = bits_of_file(path)
    if os.path.getsize(path) != 8 * len(sent_bits) or raw != sent_bits:
        faults.append("%s: binary file holds %s, sent %s" % (what, [hex(b) for b in raw],
                                                              [hex(b) for b in sent_bits]))
    # numpy gives back every value, the infinities and NaNs too, with the same sign.
    for r, s in zip(read.tolist(), sent_bits):
        v = struct.unpack("<d", struct.pack("<Q", s))[0]
        if not same_number(r, v):
            faults.append("%s: np.fromfile read %r for %r" % (what, r, v))


def bits_of_file(path):
    data = open(path, "rb").read()
    return [struct.unpack_from("<Q", data, i)[0] for i in range(0, len(data) - 7, 8)]


def bits(values):
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in values]


def main(argv):
    outdir, log_path, binary_id, cases = argv[1], argv[2], int(argv[3]), argv[4:]
    log = open(log_path, "rb").read().decode("latin-1").splitlines()
    numbers = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in hs.NUMBER_BITS]
    for position, name in enumerate(cases):
        channel = position + 1
        kind = hs.hostile_bytes(name, channel)[0]
        sent = [1.0, 2.0, 3.0]
        if name == "numbers":
            sent += numbers
        if kind == "ignored":
            sent += [4.0, 5.0]
        path = one_file(outdir, channel)
        if path:
            check_text(path, sent, "case %s" % name)
    path = one_file(outdir, binary_id)
    if path:
        check_binary(path, bits([1.0, 2.0, 3.0]) + hs.NUMBER_BITS + bits([4.0, 5.0]),
                     "numbers in binary")

    for i, name in enumerate(hs.HOSTILE_NAMES):
        channel = 60 + i
        files = glob.glob(os.path.join(glob.escape(outdir), ",%d-*" % channel))
        opened = [l for l in log if l.startswith("Opened file: ") and "\\,%d-" % channel in l]
        refused = [l for l in log if l.startswith("Error opening file: ") and "\\,%d-" % channel in l]
        what = "hostile name %r" % name
        if name in OPENED_NAMES:
            if len(files) != 1 or len(opened) != 1 or refused:
                faults.append("%s: %d files, %d opened, %d refused" % (what, len(files), len(opened),
                                                                      len(refused)))
            else:
                check_text(files[0], [float(i)], what)
        elif files or opened or len(refused) != 1:
            faults.append("%s: %d files, %d opened, %d refused lines" % (what, len(files),
                                                                         len(opened), len(refused)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
