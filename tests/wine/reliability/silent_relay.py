#!/usr/bin/env python3
"""A loopback relay that goes silent without closing: the connection of a pulled cable.

    silent_relay.py SERVER_PORT FREEZE_FILE

Listens on 127.0.0.1 (a free port; prints `listening PORT`), relays one connection to the
server at 127.0.0.1:SERVER_PORT in both directions, and once FREEZE_FILE exists forwards nothing
more while keeping both sockets open. It then prints what it had forwarded from the server,
counted in whole data blocks, as `forwarded ID:SAMPLES ...` (the client must hold exactly
these), and `client closed after MS` once the client gives up on the silent connection.
"""
import os
import socket
import struct
import sys
import threading
import time


class BlockCounter:
    """Counts the samples of every whole data block in a byte stream."""

    def __init__(self):
        self.pending = b""
        self.samples = {}

    def feed(self, data):
        self.pending += data
        at = 0
        while len(self.pending) - at >= 8:
            length, frame_type = struct.unpack_from("<IH", self.pending, at)
            if length < 8 or len(self.pending) - at < length:
                break
            if frame_type == 7:
                channel, count = struct.unpack_from("<iI", self.pending, at + 8)
                self.samples[channel] = self.samples.get(channel, 0) + count
            at += length
        self.pending = self.pending[at:]


def main(argv):
    server_port, freeze_file = int(argv[1]), argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("listening %d" % listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", server_port))
    frozen = threading.Event()
    counter = BlockCounter()

    def client_to_server():
        while not frozen.is_set():
            data = client.recv(65536)
            if not data:
                return
            if not frozen.is_set():
                server.sendall(data)

    threading.Thread(target=client_to_server, daemon=True).start()
    server.settimeout(0.05)
    while not os.path.exists(freeze_file):
        try:
            data = server.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        client.sendall(data)
        counter.feed(data)
    frozen.set()
    start = time.monotonic()
    print("forwarded " + " ".join("%d:%d" % kv for kv in sorted(counter.samples.items())),
          flush=True)
    # Nothing more is forwarded; the server's bytes are read and dropped so it never cuts us off.
    client.settimeout(0.05)
    while True:
        try:
            server.recv(65536)
        except (socket.timeout, OSError):
            pass
        try:
            if not client.recv(65536):
                break
        except socket.timeout:
            continue
        except OSError:
            break
    print("client closed after %d" % ((time.monotonic() - start) * 1000), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
