#!/usr/bin/env python3
"""The LSL benchmark: one LSL outlet of 100 channels of doubles through the data server (--lsl)
into a checking client (lsl-bench-client) or into the dumper (bench_host record under Wine), in a
network namespace of its own with only loopback up (it runs itself again under `unshare -n`;
root), with liblsl's configuration for one machine.

  lsl_bench.py SERVER OUTLET LIBLSL_FOLDER --client CLIENT [options]
  lsl_bench.py SERVER OUTLET LIBLSL_FOLDER --dumper WIN_BUILD OUT_DIR [options]
      options: [--rates R ...] [--trials N] [--play-s S] [--max-gb G] [--sustained-s S]

For each rate (frames a second: samples a second of each of the 100 channels; by default 30,000,
100,000, 200,000, 300,000, into the dumper also 400,000, then 500,000, 700,000 and 1,000,000), N
trials of S seconds: a trial is lossless when every sample of every channel arrived, exact and in
order, from the first; it keeps up when the samples came at 95 % of the rate or more (from the
first sample to the last: the outlet itself may not push that fast). The lossless ceiling is the
highest rate, climbing from the lowest, at which every trial was both. Then the sustained run:
100 channels at 30 kHz for --sustained-s seconds, with CPU (cores) and memory (RSS) sampled every
second.

--client: lsl-bench-client checks every sample as it decodes it. Memory (the server's) is flat
when its last third grows by less than 5 % of its value at the end of the first third.

--dumper: the real dialog with the registered DataClient.dll (bench_host record, binary, meters
on) connects before the outlet starts and records until it has every sample; bench_check then
reads every file against what the outlet pushed, and its count must be exact. A trial writes at
most --max-gb GB (shorter trials at the high rates). Wine's sockets live in its wineserver's
network namespace, so the namespace gets a wineserver of its own on a copy of WINE_TEMPLATE
(DISPLAY, an Xvfb reached through its socket file, is the caller's). Besides the server, the CPU
of the dumper's process and of that wineserver, and the dumper's memory; memory (each process's)
is flat when its highest value after the first third is less than 5 % above its value at the end
of the first third.

Prints the figures of each rate and of the sustained run, then the verdicts against the targets
(lossless ceiling at least 300,000 frames a second; 100 ch x 30 kHz lossless for 60 s with flat
memory).
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHANNELS = 100
TICK = os.sysconf("SC_CLK_TCK")
BYTES_PER_FRAME = 8 * CHANNELS


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except OSError:
        return 0.0


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def fields_of(result_line):
    return dict(f.split("=", 1) for f in result_line.split()[1:] if "=" in f)


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


class Trial:
    """What one run measured."""

    def __init__(self):
        self.ok = False
        self.what = ""  # "exact", or what went wrong (dumper)
        self.line = ""  # the client's result line (client)
        self.achieved = 0.0
        self.cores = {}  # process -> CPU cores over the run
        self.rss = {}  # process -> [RSS MB, a second apart]


class ClientSink:
    """lsl-bench-client: checks every sample as it decodes it."""

    watched = ("server",)

    def __init__(self, args):
        self.client = args.client

    def start(self, port, count, seconds, server_log):
        return subprocess.Popen(
            [self.client, port, str(CHANNELS), str(count), str(int(seconds) + 30)],
            stdout=subprocess.PIPE, text=True)

    def finish(self, proc, count, seconds, server_log, t):
        t.line = proc.stdout.read().strip()
        t.ok = proc.returncode == 0
        f = fields_of(t.line)
        s = float(f.get("seconds", 0))
        t.achieved = int(f.get("samples", 0)) / CHANNELS / s if s > 0 else 0.0


class DumperSink:
    """The real dialog under Wine (bench_host record), its files checked by bench_check."""

    watched = ("server", "dumper", "wineserver")

    def __init__(self, args):
        win, self.out = args.dumper
        self.bench = os.path.join(win, "bench")
        self.dir = os.path.join(self.out, "lsl-record")
        self.wineserver = None

    def windows_path(self, path):
        return subprocess.check_output(["winepath", "-w", path], text=True,
                                       stderr=subprocess.DEVNULL).strip()

    def start(self, port, count, seconds, server_log):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        proc = subprocess.Popen(
            ["wine", os.path.join(self.bench, "bench_host.exe"), "record", f"127.0.0.1:{port}",
             self.windows_path(self.dir), "binary", f"until={count * CHANNELS}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        # The outlet starts once the dialog is connected, so that its channels and files are
        # there before the first sample.
        deadline = time.monotonic() + 60
        while "hand-shake done" not in read(server_log) and proc.poll() is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        return proc

    def finish(self, proc, count, seconds, server_log, t):
        host = fields_of(next((l for l in proc.stdout.read().splitlines()
                               if l.startswith("result")), "result"))
        check = subprocess.run(
            ["wine", os.path.join(self.bench, "bench_check.exe"), self.windows_path(self.dir),
             "0", str(count // seconds), "lsl", "binary", "0", str(CHANNELS), str(seconds)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        problems = [l.strip() for l in check.stderr.splitlines() if l.startswith("bench_check:")]
        cut = cut_off(read(server_log))
        if cut:
            t.what = "cut off by the server, " + cut
        elif float(host.get("all_samples_ms", -1)) < 0:
            t.what = f"{host.get('samples', 0)} of {count * CHANNELS} samples reached the dialog"
        elif check.returncode != 0 or problems:
            t.what = "files not exact: " + (problems[0] if problems else "bench_check failed")
        else:
            t.what = "exact"
        t.ok = t.what == "exact"
        span = (float(host.get("all_samples_ms", -1)) - float(host.get("first_block_ms", 0))) / 1e3
        t.achieved = count / span if span > 0 else 0.0

    # A wineserver of our own in this namespace, on a fresh copy of the template.
    def __enter__(self):
        self.prefix = os.path.join(os.path.dirname(self.bench), "lsl-bench-prefix")
        shutil.rmtree(self.prefix, ignore_errors=True)
        subprocess.check_call(["cp", "-a", os.environ["WINE_TEMPLATE"], self.prefix])
        os.environ["WINEPREFIX"] = self.prefix
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        subprocess.check_call(["wineserver", "-p"])
        subprocess.call(["wine", "cmd", "/c", "exit"], **quiet)
        self.wineserver = next(
            (int(p) for p in os.listdir("/proc") if p.isdigit() and own_wineserver(p, self.prefix)),
            None)
        win = os.path.dirname(self.bench)
        dll = os.path.join(win, "component", "DataClient.dll")
        subprocess.check_call(["wine", "regsvr32", "/s", self.windows_path(dll)], **quiet)
        # Every trial opens a dialog right after the last one closed: the desktop stays up.
        self.holder = subprocess.Popen(
            ["wine", os.path.join(win, "tools", "dumper-driver", "dumper-driver.exe"),
             "hold-desktop"], **quiet)
        return self

    def __exit__(self, *exc):
        self.holder.kill()
        self.holder.wait()
        subprocess.call(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        subprocess.call(["wineserver", "-w"], stderr=subprocess.DEVNULL)
        # The server's directory (named after the prefix's device and inode) holds only a lock.
        st = os.stat(self.prefix)
        for d in glob.glob(os.path.join(os.environ.get("TMPDIR", "/tmp"), "wine-*",
                                        f"server-{st.st_dev:x}-{st.st_ino:x}")):
            shutil.rmtree(d, ignore_errors=True)
        shutil.rmtree(self.prefix, ignore_errors=True)


def own_wineserver(pid, prefix):
    try:
        with open(f"/proc/{pid}/comm") as f:
            if not f.read().startswith("wineserver"):
                return False
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"WINEPREFIX={prefix}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def cut_off(log):
    """When (after the stream's channels were announced) and why the server cut the client off;
    empty when it did not. Its log lines begin "[SECONDS] "."""
    announced = None
    for line in log.splitlines():
        at = float(line[1:line.index("]")]) if line.startswith("[") else None
        if "): ids 0 to" in line:
            announced = at
        elif "cut off: " in line:
            after = f"{at - announced:.2f} s after the channels came, " if announced else ""
            return after + line.split("cut off: ", 1)[1]
    return ""


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def trial(args, sink, rate, seconds):
    """One run of SECONDS of samples at RATE frames a second."""
    t = Trial()
    log = os.path.join(args.work, "lsl-server.err")
    with open(log, "w") as err:
        server = subprocess.Popen(
            [args.server, "--lsl", "--lsl-library", args.liblsl, "--port", "0", "--no-beacon",
             "--block-ms", "10", "--name", "LSL bench"],
            stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        port = server.stdout.readline().strip().rsplit(":", 1)[1]
        count = int(rate * seconds)
        proc = sink.start(port, count, seconds, log)
        outlet = subprocess.Popen(
            [args.outlet, args.liblsl, "name=Bench", "source=bench-1", f"channels={CHANNELS}",
             f"rate={rate}", f"samples={count}", f"chunk={max(1, rate // 100)}", "linger=2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pids = {"server": server.pid, "dumper": proc.pid,
                "wineserver": getattr(sink, "wineserver", None)}
        pids = {k: pids[k] for k in sink.watched if pids[k]}
        start_cpu = {k: cpu_seconds(p) for k, p in pids.items()}
        start = time.monotonic()
        t.rss = {k: [] for k in pids}
        deadline = start + seconds + 120
        # Until it has ended, left unreaped so that its CPU time can still be read.
        while not os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
            time.sleep(1)
            for k, p in pids.items():
                t.rss[k].append(rss_mb(p))
            if time.monotonic() > deadline:
                proc.kill()
        elapsed = time.monotonic() - start
        t.cores = {k: (cpu_seconds(p) - start_cpu[k]) / elapsed for k, p in pids.items()}
        t.rss = {k: [v for v in series if v > 0] for k, series in t.rss.items()}
        proc.wait()
        try:
            outlet.wait(timeout=60)
        except subprocess.TimeoutExpired:
            outlet.kill()
            outlet.wait()
        sink.finish(proc, count, seconds, log, t)
        return t
    finally:
        server.terminate()
        server.wait(timeout=30)


def ceiling_next(rates, ceiling):
    """The rate after the current ceiling: the ceiling only climbs while every rate held."""
    higher = [r for r in rates if r > ceiling]
    return min(higher) if higher else None


def keeps_up(results, rate):
    return all(r.ok for r in results) and min(r.achieved for r in results) >= 0.95 * rate


# ---- section 9: into the checking client

def client_rates(args, sink):
    ceiling = 0
    for rate in args.rates:
        results = [trial(args, sink, rate, args.play_s) for _ in range(args.trials)]
        good = sum(r.ok for r in results)
        achieved = min(r.achieved for r in results)
        print(f"result lsl_rate frames_per_s={rate} lossless={good}/{args.trials} "
              f"achieved_frames_per_s={achieved:.0f} "
              f"server_cores={max(r.cores['server'] for r in results):.2f} "
              f"server_rss_mb={max(max(r.rss['server'], default=0) for r in results):.0f} "
              f"client: {results[-1].line}", flush=True)
        if keeps_up(results, rate) and rate == ceiling_next(args.rates, ceiling):
            ceiling = rate
    t = trial(args, sink, 30000, args.sustained_s)
    rss = t.rss["server"]
    third = max(1, len(rss) // 3)
    growth = (rss[-1] - rss[third - 1]) / rss[third - 1] if len(rss) >= 3 else 0
    flat = growth < 0.05
    print(f"result lsl_sustained seconds={args.sustained_s:.0f} lossless={int(t.ok)} "
          f"server_cores={t.cores['server']:.2f} server_rss_mb_first_third={rss[third - 1]:.0f} "
          f"server_rss_mb_end={rss[-1]:.0f} growth={100 * growth:.1f}% client: {t.line}",
          flush=True)
    print(f"target lossless ceiling >= 300000 frames/s: {ceiling} "
          f"{'PASS' if ceiling >= 300000 else 'MISS'}")
    print(f"target 100 ch x 30 kHz lossless for {args.sustained_s:.0f} s with flat memory: "
          f"{'PASS' if t.ok and flat else 'MISS'}")


# ---- section 10: into the dumper

def target_line(what, measured, op, target):
    """As scripts/benchmark.sh prints its verdicts."""
    ok = measured >= target if op == ">=" else measured <= target
    print(f"{what:<62} {measured:8.2f}  (target {op} {target})  {'PASS' if ok else 'MISS'}")


def figures(t):
    cores = ", ".join(f"{k} {v:.2f}" for k, v in t.cores.items())
    peaks = ", ".join(f"{k} {max(v, default=0):.0f}" for k, v in t.rss.items()
                      if k != "wineserver")
    reached = (f"reached the dialog at {t.achieved:,.0f} frames/s" if t.achieved > 0
               else "not every sample reached the dialog")
    return f"{reached}; CPU (cores): {cores}; peak RSS (MB): {peaks}"


def growth(rss):
    """From the end of the first third to the highest value after it, over the former."""
    third = max(1, len(rss) // 3)
    if len(rss) < 3 or rss[third - 1] <= 0:
        return 0.0
    return (max(rss[third:]) - rss[third - 1]) / rss[third - 1]


def dumper_rates(args, sink):
    print(f"at the start: {load()}", flush=True)
    ceiling = 0
    for rate in args.rates:
        play = min(args.play_s, int(args.max_gb * 1e9 / (rate * BYTES_PER_FRAME)))
        results = []
        for n in range(1, args.trials + 1):
            results.append(trial(args, sink, rate, play))
            print(f"{rate} frames/s ({rate * BYTES_PER_FRAME / 1e6:.0f} MB/s, {play} s), "
                  f"trial {n}: {results[-1].what}; {figures(results[-1])}", flush=True)
            if not results[-1].ok:
                break
        if not keeps_up(results, rate) or rate != ceiling_next(args.rates, ceiling):
            break
        ceiling = rate
    print(f"ceiling: {ceiling} frames a second (every trial exact from the first sample and "
          "keeping up)", flush=True)
    seconds = args.sustained_s
    t = trial(args, sink, 30000, seconds)
    print(f"sustained, 30000 frames/s for {seconds} s: {t.what}; {figures(t)}")
    flat = True
    for k in ("server", "dumper"):
        rss = t.rss[k]
        print(f"  {k} RSS (MB) every 10 s: {' '.join(f'{v:.0f}' for v in rss[::10])}; "
              f"at the end {rss[-1] if rss else 0:.0f}; growth after the first third "
              f"{100 * growth(rss):.1f} %")
        flat = flat and growth(rss) < 0.05
    print(f"at the end: {load()}")
    target_line("lossless ceiling, frames/s of 100 doubles (M)", ceiling / 1e6, ">=", 0.3)
    target_line(f"100 ch x 30 kHz for {seconds} s exact, memory flat (1 = yes)",
                1 if t.ok and flat else 0, ">=", 1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("outlet")
    p.add_argument("folder")
    into = p.add_mutually_exclusive_group(required=True)
    into.add_argument("--client")
    into.add_argument("--dumper", nargs=2, metavar=("WIN_BUILD", "OUT_DIR"))
    p.add_argument("--in-private-network", action="store_true", help=argparse.SUPPRESS)
    # Into the dumper also 400,000: its ceiling has lain between 300,000 and 500,000.
    p.add_argument("--rates", type=int, nargs="+")
    p.add_argument("--trials", type=int, default=3)
    p.add_argument("--play-s", type=int, default=4)
    p.add_argument("--max-gb", type=float, default=2)
    p.add_argument("--sustained-s", type=int, default=60)
    args = p.parse_args()
    args.rates = args.rates or [30000, 100000, 200000, 300000, *([400000] if args.dumper else []),
                                500000, 700000, 1000000]
    if not args.in_private_network:
        return subprocess.call(["unshare", "-n", sys.executable, __file__, *sys.argv[1:],
                                "--in-private-network"])
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    os.environ["LSLAPICFG"] = os.path.join(args.folder, "lsl_api.cfg")
    native = os.path.join(args.folder, "linux-x86_64")
    # The first ELF file: a copy of the folder may hold the symbolic links as plain files.
    names = sorted(os.listdir(native)) if os.path.isdir(native) else []
    args.liblsl = next((os.path.join(native, n) for n in names
                        if n.startswith("liblsl.so")
                        and open(os.path.join(native, n), "rb").read(4) == b"\x7fELF"), None)
    if not args.liblsl:
        print(f"no native liblsl in {native}")
        return 1
    args.work = tempfile.mkdtemp(prefix="lsl-bench.")  # the server's log
    try:
        if args.client:
            client_rates(args, ClientSink(args))
        else:
            with DumperSink(args) as sink:
                dumper_rates(args, sink)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
