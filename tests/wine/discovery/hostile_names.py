#!/usr/bin/env python3
"""Hostile names for the dumper's discovery and log, through beacons, the hand-shake, channel
announcements and renames (hostile_names_e2e.sh drives it).

    hostile_names.py beacons DISCOVERY_PORT REAL_NAME REAL_PORT OWN_PORT SECONDS
        for SECONDS, every 100 ms, to 127.255.255.255:DISCOVERY_PORT: a beacon of every hostile
        name, the real server's name and its address as a name, all pointing at OWN_PORT, and a
        goodbye of the real server's name from here; prints "sent N" at the end
    hostile_names.py serve
        listens on 127.0.0.1 (free port), prints "listening PORT", then: the first connection
        gets a hello whose name holds CR LF; the second a good hello, a channel of every hostile
        name, each then renamed to the next one, and the play state paused; each connection is
        held until the client closes it; prints "connection N" as each one is accepted
    hostile_names.py expect OUTDIR REAL_PORT OWN_PORT
        prints the event log the script's session must leave, one line each, with {STAMP} for
        the connection stamp in file names
"""
import socket
import struct
import sys
import time

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "..", "reliability"))
import hostile_server as hs  # noqa: E402  (frames and beacons of the protocol)

# Every text the log can show, to forge whole lines with.
CATALOGUE = [
    "Attempting connection to Real Rack...", "Already connected or connecting", "Disconnecting...",
    "Not connected", "Server added: Real Rack", "Server removed: Real Rack", "Connected",
    "Connection failed: 0x80004005", "Disconnected", "Channel Added: 0  Real0  1000.0",
    "Opened file: C:\\evil", "Error opening file: C:\\evil", "Channel Removed: 0",
    "Channel Name Changed: 0  x", "Channel Sample Rate Changed: 0  1.0", "Playing", "Paused",
    "Stopped", "Error writing file: C:\\evil",
]


def forging_names():
    """Names of CR LF and catalogue lines, each at most 255 bytes, holding every line once."""
    names, name = [], b"x"
    for text in CATALOGUE:
        piece = b"\r\n" + text.encode()
        if len(name) + len(piece) > 255:
            names.append(name)
            name = b"x"
        name += piece
    return names + [name]


# (what, name, opened): the name's dump file is opened (True) or refused by the file-name rules.
CHANNEL_NAMES = [("carriage return", b"a\rb", False), ("line feed", b"a\nb", False),
                 ("escape", b"\x1b[2J\x1b[31mred", False), ("delete", b"del\x7f", True),
                 ("address", b"127.0.0.1:47321", False)] + [
                    ("CR LF lines %d" % i, n, False) for i, n in enumerate(forging_names())]


def beacon_names(real_port):
    return [n for _, n, _ in CHANNEL_NAMES] + [
        b"127.0.0.1:%d" % real_port, b"localhost:%d" % real_port, b"Real Rack\r\n"]


UNDEFINED_IN_1252 = (0x81, 0x8D, 0x8F, 0x90, 0x9D)


def escaped(data):
    return "".join("\\x%02X" % c if c < 32 or c == 127 or c in UNDEFINED_IN_1252 else chr(c)
                   for c in data)


def send_beacons(discovery_port, real_name, real_port, own_port, seconds):
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    to = ("127.255.255.255", discovery_port)
    names = beacon_names(real_port) + [real_name.encode()]
    sent, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        for name in names:
            sender.sendto(hs.beacon(own_port, name), to)
            sent += 1
        sender.sendto(hs.beacon(own_port, real_name.encode(), goodbye=True), to)
        sent += 1
        time.sleep(0.1)
    print("sent %d" % sent, flush=True)


def hold_until_closed(conn):
    conn.settimeout(60)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("listening %d" % listener.getsockname()[1], flush=True)
    for n in (1, 2):
        conn, _ = listener.accept()
        print("connection %d" % n, flush=True)
        if len(hs.read_exactly(conn, 16, 10)) == 16:
            if n == 1:
                hs.send_all(conn, hs.server_hello(b"Hostile\r\nConnected"))
            else:
                frames = hs.server_hello(b"Hostile Names")
                names = [name for _, name, _ in CHANNEL_NAMES]
                for i, name in enumerate(names):
                    frames += hs.channel_added(i + 1, name)
                for i in range(len(names)):
                    frames += hs.frame(5, struct.pack("<i", i + 1) +
                                       hs.string(names[(i + 1) % len(names)]))
                hs.send_all(conn, frames + hs.play_state(2))
        hold_until_closed(conn)
        conn.close()
    listener.settimeout(5)
    try:
        conn, _ = listener.accept()
        print("connection 3", flush=True)
        conn.close()
    except OSError:
        pass


def expect(outdir, real_port, own_port):
    def dump_file(channel, name):
        return "%s\\,%d-%s-1000.0-{STAMP}.txt" % (outdir, channel, escaped(name))

    lines = ["Server added: Real Rack"]
    for typed in ("Real Rack", "127.0.0.1:%d" % real_port):
        lines += ["Attempting connection to %s..." % typed, "Connected",
                  "Channel Added: 0  Real0  1000.0", "Opened file: " + dump_file(0, b"Real0"),
                  "Paused", "Disconnecting...", "Disconnected"]
    own = "127.0.0.1:%d" % own_port
    lines += ["Attempting connection to %s..." % own, "Connection failed: 0x8007000d",
              "Attempting connection to %s..." % own, "Connected"]
    for i, (_, name, opened) in enumerate(CHANNEL_NAMES):
        lines.append("Channel Added: %d  %s  1000.0" % (i + 1, escaped(name)))
        lines.append(("Opened file: " if opened else "Error opening file: ") +
                     dump_file(i + 1, name))
    for i in range(len(CHANNEL_NAMES)):
        lines.append("Channel Name Changed: %d  %s" %
                     (i + 1, escaped(CHANNEL_NAMES[(i + 1) % len(CHANNEL_NAMES)][1])))
    lines += ["Paused", "Disconnecting...", "Disconnected"]
    for line in lines:
        print(line)


def main(argv):
    if len(argv) == 7 and argv[1] == "beacons":
        send_beacons(int(argv[2]), argv[3], int(argv[4]), int(argv[5]), float(argv[6]))
    elif len(argv) == 2 and argv[1] == "serve":
        serve()
    elif len(argv) == 5 and argv[1] == "expect":
        expect(argv[2], int(argv[3]), int(argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
