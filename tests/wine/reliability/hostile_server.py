#!/usr/bin/env python3
"""A data server that misbehaves on purpose, for the dumper's end-to-end fault tests.

    hostile_server.py serve CASE [CASE ...]     one case per accepted connection, in order
    hostile_server.py beacons PORT TCP_PORT N   N beacons of invented names to 127.0.0.1:PORT
    hostile_server.py cases                     the names of the cases

`serve` listens on 127.0.0.1 (a free port), prints `listening PORT`, and for each connection
reads the client's hello, answers with a valid hello, announces the case's channel (id = the
case's position + 1, name `CaseN`) with one good block [1, 2, 3], then sends the case's hostile
bytes. Afterwards, per the case's kind:

    hold     keep the socket open: the client must close it itself (its reaction is timed)
    stall    the same, for bytes that only the client's silence timeout can end
    close    close at once (the connection ends mid-frame or after a complete stream)
    ignored  send a second good block [4, 5] and heartbeats; the client must stay connected for
             a second; then close

One line per case on standard output, flushed:
    case NAME KIND closed_by_client MS | case NAME KIND stayed_open | case NAME KIND closed
"""
import math
import socket
import struct
import sys
import time

MAGIC_CLIENT = 0x544C4344
MAGIC_SERVER = 0x56525344
MAGIC_BEACON = 0x4E434244
MAX_FRAME = 524304


def frame(frame_type, body=b"", length=None):
    total = 8 + len(body)
    padding = (-total) % 8
    if length is None:
        length = total + padding
    return struct.pack("<IHH", length, frame_type, 0) + body + b"\0" * padding


def string(data):
    return struct.pack("<H", len(data)) + data


def server_hello(name=b"Hostile"):
    return frame(2, struct.pack("<IHH", MAGIC_SERVER, 1, 0) + string(name))


def channel_added(channel, name, rate=1000.0):
    return frame(3, struct.pack("<di", rate, channel) + string(name))


def data_block(channel, samples):
    return frame(7, struct.pack("<iI", channel, len(samples)) + struct.pack("<%dd" % len(samples), *samples))


def raw_block(channel, words):
    """A data block of samples given as their 64-bit patterns (NaN payloads kept)."""
    return frame(7, struct.pack("<iI", channel, len(words)) + b"".join(struct.pack("<Q", w) for w in words))


def play_state(state):
    return frame(8, bytes([state]))


HEARTBEAT = frame(9)

# The values that must survive both forms: -0.0, the smallest subnormal, the largest double,
# the infinities and NaN (binary: also a negative quiet NaN with a payload and a signalling NaN).
NUMBERS = [-0.0, 5e-324, sys.float_info.max, -sys.float_info.max, math.inf, -math.inf, math.nan, 1e-310]
NUMBER_BITS = [struct.unpack("<Q", struct.pack("<d", v))[0] for v in NUMBERS] + [
    0xFFF8000000000123, 0x7FF0000000000001, 0x7FF4000000000000]

# Channel names that a file name must not turn into a device, a stream or another directory.
HOSTILE_NAMES = [b"CON", b"NUL", b"COM1", b"LPT1", b"AUX", b"..", b"...", b"trailing. ",
                 b"..\\..\\escape", b"../escape", b"C:escape", b"a:stream", b"a\x01b",
                 b"x" * 255, b"\xe9\xff"]


def hostile_bytes(name, channel):
    """(kind, bytes) of a case: what follows the case's good first block."""
    block_header = struct.pack("<iI", channel, 10)
    cases = {
        # A block cut short by the end of the connection.
        "truncated_close": ("close", data_block(channel, [9.0] * 10)[:40]),
        # Lengths that can never become a frame: refused from the header alone.
        "oversized_length": ("hold", struct.pack("<IHH", 0x40000000, 7, 0)),
        "length_not_multiple_of_8": ("hold", struct.pack("<IHH", 12, 9, 0)),
        # The header of a block of the largest length claiming a billion samples: alone, it is
        # the start of a frame still possible, so only the silence timeout ends it; whole, the
        # count that disagrees with the length ends it at once.
        "billion_sample_header": ("stall", struct.pack("<IHH", MAX_FRAME, 7, 0) +
                                  struct.pack("<iI", channel, 1000000000)),
        "billion_sample_block": ("hold", struct.pack("<IHH", MAX_FRAME, 7, 0) +
                                 struct.pack("<iI", channel, 1000000000) + b"\0" * (MAX_FRAME - 16)),
        "count_disagrees_with_length": ("hold", frame(7, block_header + b"\0" * 16)),
        "type_zero": ("hold", frame(0, b"\0" * 8)),
        "unknown_type": ("ignored", frame(0x7777, b"\xa5" * 24)),
        "unknown_type_largest": ("ignored", frame(0x7778, b"\0" * (MAX_FRAME - 8))),
        "name_with_nul": ("hold", channel_added(channel + 40, b"ab\0cd")),
        "name_of_5000_chars": ("hold", frame(3, struct.pack("<di", 1000.0, channel + 40) +
                                             struct.pack("<H", 5000) + b"n" * 5000)),
        "rate_nan": ("hold", channel_added(channel + 40, b"NaN rate", math.nan)),
        "data_for_unannounced_channel": ("hold", data_block(77, [1.0])),
        "rename_of_unannounced_channel": ("hold", frame(5, struct.pack("<i", 78) + string(b"x"))),
        "removal_of_unannounced_channel": ("hold", frame(4, struct.pack("<i", 79))),
        "rate_change_of_unannounced_channel": ("hold", frame(6, struct.pack("<di", 500.0, 80))),
        "second_hello": ("hold", server_hello()),
        "channel_announced_twice": ("hold", channel_added(channel, b"Again")),
        "nonzero_padding": ("hold", frame(8, b"\x01\x00\x00\x00\x00\x00\x00\x01")),
        "garbage": ("hold", bytes((i * 131 + 17) & 0xFF for i in range(4096))),
        # A valid stream that ends with a close between frames.
        "clean_close": ("close", b""),
        # Data only: the numbers in whichever form the dumper writes now.
        "numbers": ("ignored", raw_block(channel, NUMBER_BITS)),
        # Valid frames that each cost the dialog a log line: 2,000 play-state changes at once.
        "log_flood": ("ignored", (play_state(2) + play_state(1)) * 1000),
        # Channels with hostile names, each with one block; nothing here ends the connection.
        "hostile_names": ("ignored", b"".join(
            channel_added(60 + i, n) + data_block(60 + i, [float(i)]) for i, n in enumerate(HOSTILE_NAMES))),
    }
    return cases[name]


CASES = ["truncated_close", "oversized_length", "length_not_multiple_of_8", "billion_sample_header",
         "billion_sample_block",
         "count_disagrees_with_length", "type_zero", "unknown_type", "unknown_type_largest",
         "name_with_nul", "name_of_5000_chars", "rate_nan", "data_for_unannounced_channel",
         "rename_of_unannounced_channel", "removal_of_unannounced_channel",
         "rate_change_of_unannounced_channel", "second_hello", "channel_announced_twice",
         "nonzero_padding", "garbage", "clean_close", "numbers", "hostile_names"]
# Served alone by log_flood_e2e.sh, which times the dialog's answers while it logs.
EXTRA_CASES = ["log_flood"]


def read_exactly(conn, n, timeout):
    conn.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed_by_client_within(conn, seconds):
    """Seconds until the client closed (or reset) the connection, or None when it stayed."""
    start = time.monotonic()
    conn.settimeout(0.05)
    while time.monotonic() - start < seconds:
        try:
            if not conn.recv(65536):
                return time.monotonic() - start
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - start
    return None


def send_all(conn, data):
    try:
        conn.sendall(data)
        return True
    except OSError:
        return False


def play_case(conn, position, name):
    channel = position + 1
    kind, hostile = hostile_bytes(name, channel)
    hello = read_exactly(conn, 16, 10)
    if len(hello) != 16 or struct.unpack("<I", hello[8:12])[0] != MAGIC_CLIENT:
        return "no_client_hello"
    good = (server_hello() + channel_added(channel, b"Case%d" % channel) + play_state(1) +
            data_block(channel, [1.0, 2.0, 3.0]))
    if not send_all(conn, good):
        return "client_gone"
    time.sleep(0.3)  # the good part is delivered on its own, before any hostile byte
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not send_all(conn, hostile):
        return "closed_by_client 0"
    if kind in ("hold", "stall"):
        seconds = closed_by_client_within(conn, 8.0)
        return "stayed_open" if seconds is None else "closed_by_client %d" % (seconds * 1000)
    if kind == "ignored":
        send_all(conn, data_block(channel, [4.0, 5.0]) + HEARTBEAT)
        seconds = closed_by_client_within(conn, 1.0)
        if seconds is not None:
            return "closed_by_client %d" % (seconds * 1000)
        return "closed"
    return "closed"


def serve(cases):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("listening %d" % listener.getsockname()[1], flush=True)
    for position, name in enumerate(cases):
        conn, _ = listener.accept()
        try:
            outcome = play_case(conn, position, name)
        finally:
            conn.close()
        print("case %s %s %s" % (name, hostile_bytes(name, position + 1)[0], outcome), flush=True)
    # Nothing more is expected; a further connection attempt is reported, never served.
    listener.settimeout(3600)
    try:
        conn, _ = listener.accept()
        print("unexpected connection", flush=True)
        conn.close()
    except OSError:
        pass


def beacon(tcp_port, name, goodbye=False):
    return struct.pack("<IHHHHH", MAGIC_BEACON, 1, 0, tcp_port, 1 if goodbye else 0, len(name)) + name


def flood_beacons(discovery_port, tcp_port, count):
    """count beacons of distinct invented names, all naming tcp_port."""
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    for i in range(count):
        sender.sendto(beacon(tcp_port, b"Spoof %05d" % i), ("127.0.0.1", discovery_port))
        if i % 500 == 499:
            time.sleep(0.05)  # about 8,000 a second: faster ones are lost under Wine
    print("sent %d beacons in %.2f s" % (count, time.monotonic() - start), flush=True)


def main(argv):
    if len(argv) >= 2 and argv[1] == "cases":
        print(" ".join(CASES))
        return 0
    if len(argv) >= 3 and argv[1] == "serve":
        unknown = [c for c in argv[2:] if c not in CASES + EXTRA_CASES]
        if unknown:
            print("unknown cases: %s" % " ".join(unknown), file=sys.stderr)
            return 2
        serve(argv[2:])
        return 0
    if len(argv) == 5 and argv[1] == "beacons":
        flood_beacons(int(argv[2]), int(argv[3]), int(argv[4]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
