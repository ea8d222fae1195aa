#!/usr/bin/env python3
"""A hostile program on the same machine as the dumper: forged beacons and goodbyes, floods of
datagrams, and a server of its own that counts who reaches it (hostile_neighbour_e2e.sh drives
it). Loopback only; every flood is bounded in count and time.

    neighbour.py serve NAME
        listens on 127.0.0.1 (free port), prints "listening PORT", then answers every client's
        hello with a server hello of NAME and the play state paused, holds it until it closes,
        and prints "connection N" as each one is accepted
    neighbour.py spellings PORT
        prints, one a line, the texts that name 127.0.0.1:PORT (or fail to) without being a
        dotted quad with a port: the spellings a beacon's name must never capture
    neighbour.py beacons DISCOVERY_PORT OWN_PORT SECONDS NAME...
        for SECONDS, every 100 ms, a beacon of each NAME naming OWN_PORT, to the loopback
        broadcast address; prints "sent N"
    neighbour.py takeover DISCOVERY_PORT NAME REAL_PORT OWN_PORT SECONDS
        for SECONDS, every 20 ms: a goodbye of NAME naming REAL_PORT (the real server's own
        address and port, as every program on the machine sees them), then a beacon of NAME
        naming OWN_PORT; prints "sent N"
    neighbour.py names DISCOVERY_PORT OWN_PORT COUNT RATE SECONDS
        for SECONDS, RATE datagrams a second: beacons of COUNT invented names in turn, each
        naming OWN_PORT + its number (ports where nothing listens); prints "sent N"
    neighbour.py flood DISCOVERY_PORT KIND SECONDS [NAME PORT]
        for SECONDS, datagrams as fast as this program sends them: KIND goodbye (of NAME at
        PORT), refused (beacons whose names are refused: control characters, addresses) or mixed;
        prints "sent N in S s, R a second"
"""
import socket
import struct
import sys
import time

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "..", "reliability"))
import hostile_server as hs  # noqa: E402  (frames and beacons of the protocol)

BROADCAST = "127.255.255.255"


def sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return s


def spellings(port):
    """Texts that reach 127.0.0.1:port by some resolver, and near misses of them."""
    host = socket.gethostname()
    return ["127.1:%d" % port, "2130706433:%d" % port, "0x7f000001:%d" % port,
            "0177.0.0.1:%d" % port, "%s:%d" % (host, port), "127.0.0.1.:%d" % port,
            " 127.0.0.1:%d" % port, "127.0.0.1:%d " % port, "[::1]:%d" % port,
            "127.0.0.1:0%d" % port, "localhost.:%d" % port, "127.1", "2130706433", "localhost."]


def serve(name):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("listening %d" % listener.getsockname()[1], flush=True)
    n = 0
    import threading

    def handle(conn):
        if len(hs.read_exactly(conn, 16, 10)) == 16:
            hs.send_all(conn, hs.server_hello(name.encode()) + hs.play_state(2))
        conn.settimeout(60)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    while True:
        conn, _ = listener.accept()
        n += 1
        print("connection %d" % n, flush=True)
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def beacons(discovery_port, own_port, seconds, names):
    s, sent, end = sender(), 0, time.monotonic() + seconds
    while time.monotonic() < end:
        for name in names:
            s.sendto(hs.beacon(own_port, name.encode()), (BROADCAST, discovery_port))
            sent += 1
        time.sleep(0.1)
    print("sent %d" % sent, flush=True)


def takeover(discovery_port, name, real_port, own_port, seconds):
    s, sent, end = sender(), 0, time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendto(hs.beacon(real_port, name.encode(), goodbye=True), (BROADCAST, discovery_port))
        s.sendto(hs.beacon(own_port, name.encode()), (BROADCAST, discovery_port))
        sent += 2
        time.sleep(0.02)
    print("sent %d" % sent, flush=True)


def names(discovery_port, own_port, count, rate, seconds):
    s, sent, start = sender(), 0, time.monotonic()
    while time.monotonic() - start < seconds:
        i = sent % count
        s.sendto(hs.beacon(own_port + i, b"Invented %02d" % i), (BROADCAST, discovery_port))
        sent += 1
        delay = start + sent / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print("sent %d" % sent, flush=True)


def flood(discovery_port, kind, seconds, name="x", port=1):
    refused = [hs.beacon(port, b"bad\r\nname"), hs.beacon(port, b"127.0.0.1:%d" % port),
               hs.beacon(port, b"localhost")]
    goodbye = [hs.beacon(port, name.encode(), goodbye=True)]
    datagrams = {"goodbye": goodbye, "refused": refused, "mixed": goodbye + refused}[kind]
    s, sent, start = sender(), 0, time.monotonic()
    to = (BROADCAST, discovery_port)
    while time.monotonic() - start < seconds:
        for _ in range(200):
            for d in datagrams:
                s.sendto(d, to)
            sent += len(datagrams)
    elapsed = time.monotonic() - start
    print("sent %d in %.1f s, %.0f a second" % (sent, elapsed, sent / elapsed), flush=True)


def main(argv):
    cmd, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if cmd == "serve" and len(args) == 1:
        serve(args[0])
    elif cmd == "spellings" and len(args) == 1:
        for text in spellings(int(args[0])):
            print(text)
    elif cmd == "beacons" and len(args) >= 4:
        beacons(int(args[0]), int(args[1]), float(args[2]), args[3:])
    elif cmd == "takeover" and len(args) == 5:
        takeover(int(args[0]), args[1], int(args[2]), int(args[3]), float(args[4]))
    elif cmd == "names" and len(args) == 5:
        names(int(args[0]), int(args[1]), int(args[2]), float(args[3]), float(args[4]))
    elif cmd == "flood" and len(args) in (3, 5):
        flood(int(args[0]), args[1], float(args[2]), *(args[3:4] + [int(a) for a in args[4:5]]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
