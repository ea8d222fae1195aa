#!/usr/bin/env python3
"""A second client of the same data server, writing what a correct dumper writes in binary form.

    reference_client.py HOST:PORT OUTDIR [IDLE_SECONDS]

Connects, sends its hello, decodes every frame and writes, for every channel id from 0 to 99,
the raw samples of each announcement into OUTDIR/,ID-NAME-RATE.ref (the dumper's file name
without the connection stamp): a file opened at ChannelAdded, appended to when the same name
and rate come again, unchanged by renames, kept after removals. Runs until the server closes
the connection, then prints `reference: N samples, F files` and exits 0 (1 on a bad frame).
"""
import os
import socket
import struct
import sys

DUMP_SLOTS = 100


def rate_text(rate):
    return "%.1f" % rate


class Reference:
    def __init__(self, outdir):
        self.outdir = outdir
        self.open_files = {}  # channel id -> file object
        self.names = set()
        self.samples = 0

    def channel_added(self, channel, name, rate):
        if not 0 <= channel < DUMP_SLOTS:
            return
        if channel in self.open_files:
            self.open_files[channel].close()
        file_name = ",%d-%s-%s.ref" % (channel, name.decode("latin-1"), rate_text(rate))
        self.names.add(file_name)
        self.open_files[channel] = open(os.path.join(self.outdir, file_name), "ab")

    def data(self, channel, raw, count):
        self.samples += count
        if channel in self.open_files:
            self.open_files[channel].write(raw)

    def close(self):
        for f in self.open_files.values():
            f.close()


def frames(conn):
    buffer = b""
    while True:
        try:
            chunk = conn.recv(1 << 20)
        except socket.timeout:
            return
        if not chunk:
            return
        buffer += chunk
        at = 0
        while len(buffer) - at >= 8:
            length, frame_type = struct.unpack_from("<IH", buffer, at)
            if length < 8 or length % 8:
                raise ValueError("bad frame length %d" % length)
            if len(buffer) - at < length:
                break
            yield frame_type, buffer[at + 8:at + length]
            at += length
        buffer = buffer[at:]


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    host, port = argv[1].rsplit(":", 1)
    reference = Reference(argv[2])
    conn = socket.create_connection((host, int(port)))
    conn.settimeout(float(argv[3]) if len(argv) == 4 else None)
    conn.sendall(struct.pack("<IHHIHH", 16, 1, 0, 0x544C4344, 1, 0))
    try:
        for frame_type, body in frames(conn):
            if frame_type == 3:
                rate, channel, n = struct.unpack_from("<diH", body)
                reference.channel_added(channel, body[14:14 + n], rate)
            elif frame_type == 7:
                channel, count = struct.unpack_from("<iI", body)
                reference.data(channel, body[8:8 + 8 * count], count)
    except (ValueError, OSError) as error:
        print("reference: %s" % error, file=sys.stderr)
        return 1
    finally:
        reference.close()
    print("reference: %d samples, %d files" % (reference.samples, len(reference.names)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
