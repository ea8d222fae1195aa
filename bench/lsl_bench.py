#!/usr/bin/env python3
"""The LSL benchmark: one LSL outlet of 100 channels of doubles through the data server (--lsl)
into a checking client (lsl-bench-client), in a network namespace of its own with only loopback
up (it runs itself again under `unshare -n`; root), with liblsl's configuration for one machine.

  lsl_bench.py SERVER OUTLET CLIENT LIBLSL_FOLDER [--rates R ...] [--trials N] [--play-s S]
               [--sustained-s S]

For each rate (frames a second: samples a second of each of the 100 channels), N trials of S
seconds: a trial is lossless when the client got every sample of every channel, exact and in
order, from the first; it keeps up when the samples came at 95 % of the rate or more (from the
client's first sample to its last: the outlet itself may not push that fast). The lossless
ceiling is the highest rate, climbing from the lowest, at which every trial was both. Then the
sustained run: 100 channels at 30 kHz for --sustained-s seconds, with the server's CPU (cores) and
memory (RSS) sampled every second; memory is flat when its last third grows by less than 5 % of
its value at the end of the first third.

Prints one "result ..." line per rate and for the sustained run, then the verdicts against the
targets (lossless ceiling at least 300,000 frames a second; 100 ch x 30 kHz lossless for 60 s
with flat memory).
"""
import argparse
import os
import subprocess
import sys
import time

CHANNELS = 100
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def trial(args, rate, seconds, samples_log=None):
    """One run; returns (lossless, client line, server CPU cores, [RSS MB a second])."""
    server = subprocess.Popen(
        [args.server, "--lsl", "--lsl-library", args.liblsl, "--port", "0", "--no-beacon",
         "--block-ms", "10", "--name", "LSL bench"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = server.stdout.readline().strip().rsplit(":", 1)[1]
        count = int(rate * seconds)
        client = subprocess.Popen(
            [args.client, port, str(CHANNELS), str(count), str(int(seconds) + 30)],
            stdout=subprocess.PIPE, text=True)
        outlet = subprocess.Popen(
            [args.outlet, args.liblsl, "name=Bench", "source=bench-1", f"channels={CHANNELS}",
             f"rate={rate}", f"samples={count}", f"chunk={max(1, rate // 100)}", "linger=2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rss, start_cpu, start = [], cpu_seconds(server.pid), time.monotonic()
        while client.poll() is None:
            time.sleep(1)
            rss.append(rss_mb(server.pid))
        cores = (cpu_seconds(server.pid) - start_cpu) / (time.monotonic() - start)
        line = client.stdout.read().strip()
        outlet.wait(timeout=60)
        return client.returncode == 0, line, cores, rss
    finally:
        server.terminate()
        server.wait(timeout=30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("outlet")
    p.add_argument("client")
    p.add_argument("folder")
    p.add_argument("--in-private-network", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--rates", type=int, nargs="+",
                   default=[30000, 100000, 200000, 300000, 500000, 700000, 1000000])
    p.add_argument("--trials", type=int, default=3)
    p.add_argument("--play-s", type=float, default=4)
    p.add_argument("--sustained-s", type=float, default=60)
    args = p.parse_args()
    if not args.in_private_network:
        return subprocess.call(["unshare", "-n", sys.executable, __file__, *sys.argv[1:],
                                "--in-private-network"])
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    os.environ["LSLAPICFG"] = os.path.join(args.folder, "lsl_api.cfg")
    native = os.path.join(args.folder, "linux-x86_64")
    # The first ELF file: a copy of the folder may hold the symbolic links as plain files.
    args.liblsl = next((os.path.join(native, n) for n in sorted(os.listdir(native))
                        if n.startswith("liblsl.so")
                        and open(os.path.join(native, n), "rb").read(4) == b"\x7fELF"), None)
    if not args.liblsl:
        print(f"no native liblsl in {native}")
        return 1

    ceiling = 0
    for rate in args.rates:
        results = [trial(args, rate, args.play_s) for _ in range(args.trials)]
        good = sum(r[0] for r in results)
        achieved = min(achieved_rate(r[1]) for r in results)
        print(f"result lsl_rate frames_per_s={rate} lossless={good}/{args.trials} "
              f"achieved_frames_per_s={achieved:.0f} "
              f"server_cores={max(r[2] for r in results):.2f} "
              f"server_rss_mb={max(max(r[3], default=0) for r in results):.0f} "
              f"client: {results[-1][1]}", flush=True)
        if good == args.trials and achieved >= 0.95 * rate and \
                rate == ceiling_next(args.rates, ceiling):
            ceiling = rate
    ok, line, cores, rss = trial(args, 30000, args.sustained_s)
    third = max(1, len(rss) // 3)
    growth = (rss[-1] - rss[third - 1]) / rss[third - 1] if len(rss) >= 3 else 0
    flat = growth < 0.05
    print(f"result lsl_sustained seconds={args.sustained_s:.0f} lossless={int(ok)} "
          f"server_cores={cores:.2f} server_rss_mb_first_third={rss[third - 1]:.0f} "
          f"server_rss_mb_end={rss[-1]:.0f} growth={100 * growth:.1f}% client: {line}", flush=True)
    print(f"target lossless ceiling >= 300000 frames/s: {ceiling} "
          f"{'PASS' if ceiling >= 300000 else 'MISS'}")
    print(f"target 100 ch x 30 kHz lossless for {args.sustained_s:.0f} s with flat memory: "
          f"{'PASS' if ok and flat else 'MISS'}")
    return 0


def achieved_rate(client_line):
    """Frames a second that reached the client, from its result line."""
    fields = dict(f.split("=") for f in client_line.split()[1:] if "=" in f)
    seconds = float(fields.get("seconds", 0))
    return int(fields.get("samples", 0)) / CHANNELS / seconds if seconds > 0 else 0.0


def ceiling_next(rates, ceiling):
    """The rate after the current ceiling: the ceiling only climbs while every rate held."""
    higher = [r for r in rates if r > ceiling]
    return min(higher) if higher else None


if __name__ == "__main__":
    sys.exit(main())
