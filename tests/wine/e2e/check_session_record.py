#!/usr/bin/env python3
"""Checks a session record written by the real dumper against what a second client of the same
server saw (session_tap.py), and against the dump files beside it.

    check_session_record.py RECORD TAP.json READER.py full|killed

READER.py is the user guide's reader; its sample_time_ns places the samples. "full": a whole
session ended by the server (every item, the end with its reason and counts). "killed": the
dumper was killed after the second Playing; every line must be whole, and what happened up to
the second Playing (and its resume points) must be there. Prints what it checked; exits 1 with
the first difference.
"""
import json
import os
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def main(record_path, tap_path, reader_path, mode):
    data = open(record_path, "rb").read()
    check(data.endswith(b"\n"), "the record ends inside a line")
    lines = []
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            lines.append(json.loads(raw))
        except ValueError:
            check(False, "line %d is not whole JSON: %r" % (number, raw[:80]))
    tap = json.load(open(tap_path))
    reader = {"__name__": "reader"}
    exec(open(reader_path).read(), reader)
    place = reader["sample_time_ns"]

    by_kind = {}
    for line in lines:
        by_kind.setdefault(line["rec"], []).append(line)
    connection = by_kind.get("connection", [{}])
    check(len(connection) == 1, "one connection line, not %d" % len(connection))
    check(connection[0].get("protocol") == "1.1", "protocol %s" % connection[0].get("protocol"))
    check(str(connection[0].get("address", "")).startswith("127.0.0.1:"), "no server address")
    check(connection[0].get("form") == "text", "the connection's form")

    channels = {line["id"]: line for line in by_kind.get("channel", [])}
    units = {line["id"]: line["unit"] for line in by_kind.get("unit", [])}
    for key, seen in tap["channels"].items():
        channel = int(key)
        if not check(channel in channels, "no channel line for %d" % channel):
            continue
        line = channels[channel]
        check(line["file"] is not None, "channel %d has no file" % channel)
        check(line["rate"] == seen["rate"], "channel %d: rate %s" % (channel, line["rate"]))
        check(units.get(channel) == seen["unit"], "channel %d: unit %r, the server's %r" % (
            channel, units.get(channel), seen["unit"]))
        points = [t for t in by_kind.get("time", []) if t["id"] == channel]
        if not check(points and points[0]["why"] == "first", "channel %d: no first point" % channel):
            continue
        first = points[0]
        blocks = {b[0]: b[1] for b in seen["blocks"]}
        check(first["server_index"] in blocks, "channel %d: first index unknown" % channel)
        skew = abs(first["server_ns"] - blocks.get(first["server_index"], 0))
        check(skew <= 1000000, "channel %d: first sample %d ns off the server's" % (channel, skew))
        # Every block the server sent, placed by the record to within 1 ms of the server's time.
        offset = first["server_index"] - first["sample"]
        # After a kill, a rate change the record did not get ends what it can place.
        limit = None
        noted = len([r for r in by_kind.get("rate", []) if r["id"] == channel])
        changes = [m for m in tap["marks"] if m["type"] == "rate" and m["id"] == channel]
        if len(changes) > noted:
            limit = changes[noted]["counts"][key]
        worst, placed = 0, 0
        for index, time_ns, count in seen["blocks"]:
            k = index - offset
            if limit is not None and k >= limit:
                break
            worst = max(worst, abs(place(lines, channel, k) - time_ns))
            placed += 1
        check(worst <= 1000000, "channel %d: a block placed %d ns off" % (channel, worst))
        whys = [t["why"] for t in points]
        check(whys.count("resume") == 1, "channel %d: resume points %s" % (channel, whys))
        print("channel %d: %d blocks placed, worst %.3f ms, points %s" % (
            channel, placed, worst / 1e6, " ".join(whys)))

    # Play states, renames and rate changes at the samples the server's stream puts them.
    def counts_of(mark):
        return {k: v for k, v in mark["counts"].items()}
    plays = by_kind.get("play", [])
    tap_plays = [m for m in tap["marks"] if m["type"] == "play"]
    if mode == "killed":
        tap_plays = tap_plays[:len(plays)]
        check(len(plays) >= 4, "the play states up to the second Playing: %d" % len(plays))
    check([p["state"] for p in plays] == [m["state"] for m in tap_plays],
          "play states %s, the server's %s" % ([p["state"] for p in plays],
                                               [m["state"] for m in tap_plays]))
    for line, mark in zip(plays, tap_plays):
        check(line["counts"] == counts_of(mark), "%s at %s, the server's %s" % (
            line["state"], line["counts"], mark["counts"]))
    for kind, key in (("rename", "name"), ("rate", "rate")):
        tap_marks = [m for m in tap["marks"] if m["type"] == kind]
        got = by_kind.get(kind, [])
        if mode == "killed":
            tap_marks = tap_marks[:len(got)]
        check(len(got) == len(tap_marks), "%d %s lines, the server made %d" % (
            len(got), kind, len(tap_marks)))
        for line, mark in zip(got, tap_marks):
            check(line["id"] == mark["id"] and line[key] == mark[key], "%s %s" % (kind, line))
            check(line["count"] == mark["counts"][str(mark["id"])], "%s at sample %d, not %d" % (
                kind, line["count"], mark["counts"][str(mark["id"])]))
            if kind == "rate":
                check(any(t["id"] == line["id"] and t["why"] == "rate" and t["sample"] == line["count"]
                          for t in by_kind.get("time", [])), "no rate point at %s" % line)
    check(mode == "killed" or len(by_kind.get("rename", [])) == 1, "no rename")
    check(mode == "killed" or len(by_kind.get("rate", [])) == 1, "no rate change")

    events = by_kind.get("event", [])
    tap_events = tap["events"][:len(events)] if mode == "killed" else tap["events"]
    check(len(events) >= (2 if mode == "killed" else 3), "%d events" % len(events))
    check([(e["server_ns"], e["duration_ns"], e["id"], e["text"]) for e in events] ==
          [(e["server_ns"], e["duration_ns"], e["id"], e["text"]) for e in tap_events],
          "events %s, the server's %s" % (events, tap_events))

    forms = by_kind.get("form", [])
    check(len(forms) == 1 and forms[0]["form"] == "binary", "one switch to Binary: %s" % forms)

    # Each file: the samples before the switch as text lines, the rest as raw doubles.
    if mode == "full" and len(forms) == 1:
        final = by_kind.get("end", [{}])[-1].get("counts", {})
        for key, switched in forms[0]["counts"].items():
            name = channels[int(key)]["file"]
            content = open(os.path.join(os.path.dirname(record_path), name), "rb").read()
            at = 0
            for _ in range(switched):
                at = content.index(b"\r\n", at) + 2
            check(len(content) - at == 8 * (final.get(key, 0) - switched),
                  "%s: %d text lines, then %d bytes for %d samples" % (
                      name, switched, len(content) - at, final.get(key, 0) - switched))

    ends = by_kind.get("end", [])
    if mode == "killed":
        check(not ends, "an end line after a kill")
    elif check(len(ends) == 1 and lines[-1]["rec"] == "end", "the end is the last line"):
        end = ends[0]
        check(end["reason"] == "server", "end reason %s" % end["reason"])
        check(end["server_reason_code"] == tap["end"]["code"] and
              end["server_reason"] == tap["end"]["text"], "end %s, the server's %s" % (
                  end, tap["end"]))
        check(end["result"] is not None, "no result code")
        check(end["counts"] == {str(k): v for k, v in tap["counts"].items()},
              "final counts %s, the server sent %s" % (end["counts"], tap["counts"]))
    print("%d lines: %s" % (len(lines), ", ".join(
        "%s %d" % (kind, len(items)) for kind, items in sorted(by_kind.items()))))
    if failures:
        for failure in failures:
            print("FAIL: " + failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
