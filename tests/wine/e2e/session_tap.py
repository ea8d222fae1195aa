#!/usr/bin/env python3
"""A second client of the data server (protocol 1.1) that notes what the session record must say.

    session_tap.py HOST:PORT OUT.json

Connects, sends a hello of version 1.1 and decodes every frame until the server closes. Writes
OUT.json: for each channel its name, rate, unit and blocks ([index, server time in ns, count],
from its BlockTime frames); the marks in stream order (play states, renames, rate changes) with
each channel's sample count at that point; the events; and the ConnectionEnd (code, text). Every
client gets the same frames in the same order, so a dumper connected alongside must note the same
counts and times. Exits 0, or 1 on a bad frame.
"""
import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from reference_client import frames  # noqa: E402  (the frames of a socket, decoded)


def text_at(body, offset):
    (n,) = struct.unpack_from("<H", body, offset)
    return body[offset + 2:offset + 2 + n].decode("utf-8")


def main(argv):
    host, port = argv[1].rsplit(":", 1)
    channels, marks, events, end = {}, [], [], None
    counts = {}
    pending_time = None
    conn = socket.create_connection((host, int(port)))
    conn.sendall(struct.pack("<IHHIHH", 16, 1, 0, 0x544C4344, 1, 1))
    try:
        for frame_type, body in frames(conn):
            time, pending_time = pending_time, None
            if frame_type == 3:  # ChannelAdded
                rate, channel = struct.unpack_from("<di", body)
                channels[channel] = {"name": text_at(body, 12), "rate": rate, "unit": None,
                                     "blocks": []}
                counts[channel] = 0
            elif frame_type == 5:  # ChannelRenamed
                (channel,) = struct.unpack_from("<i", body)
                marks.append({"type": "rename", "id": channel, "name": text_at(body, 4),
                              "counts": dict(counts)})
            elif frame_type == 6:  # SampleRateChanged
                rate, channel = struct.unpack_from("<di", body)
                marks.append({"type": "rate", "id": channel, "rate": rate, "counts": dict(counts)})
            elif frame_type == 7:  # DataBlock
                channel, count = struct.unpack_from("<iI", body)
                if time is None:
                    raise ValueError("a data block without its BlockTime")
                channels[channel]["blocks"].append([time[0], time[1], count])
                counts[channel] += count
            elif frame_type == 8:  # PlayState
                state = ("stopped", "playing", "paused")[body[0]]
                marks.append({"type": "play", "state": state, "counts": dict(counts)})
            elif frame_type == 10:  # BlockTime
                pending_time = struct.unpack_from("<Qq", body)
            elif frame_type == 11:  # Event
                time_ns, duration, channel, flags, n = struct.unpack_from("<qqiHH", body)
                events.append({"server_ns": time_ns, "duration_ns": None if duration < 0 else duration,
                               "id": channel if flags & 1 else None,
                               "text": body[24:24 + n].decode("utf-8")})
            elif frame_type == 12:  # ChannelUnit
                (channel,) = struct.unpack_from("<i", body)
                channels[channel]["unit"] = text_at(body, 4)
            elif frame_type == 13:  # ConnectionEnd
                (code,) = struct.unpack_from("<H", body)
                end = {"code": code, "text": text_at(body, 2)}
    except (ValueError, OSError) as error:
        print("tap: %s" % error, file=sys.stderr)
        return 1
    with open(argv[2], "w") as out:
        json.dump({"channels": channels, "marks": marks, "events": events, "end": end,
                   "counts": counts}, out)
    print("tap: %d channels, %d samples" % (len(channels), sum(counts.values())), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
