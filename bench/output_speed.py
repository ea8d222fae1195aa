#!/usr/bin/env python3
"""The output directory's own speed, gigabyte after gigabyte, written natively.

  output_speed.py DIR [GIGABYTES]

Writes GIGABYTES (default 4) files of 1 GiB of zeros into DIR in 1 MiB writes, each synced to the
file system before the next, and prints the rate of each in MB/s, one line, in turn; stops early
when a write fails (a full directory); removes the files. On the virtual machines this was
measured on, tmpfs (and the page cache) take the first 2 to 3 GB at about 3 GB/s and then slow to
about 360 MB/s, new memory for the guest, whatever writes it: section 7 of scripts/benchmark.sh
prints it beside its trials.
"""
import os
import sys
import time


def main():
    folder = sys.argv[1]
    gigabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    block = bytes(1 << 20)
    rates, paths = [], []
    try:
        for g in range(1, gigabytes + 1):
            paths.append(os.path.join(folder, f"speed-{g}"))
            start = time.monotonic()
            fd = os.open(paths[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                for _ in range(1024):
                    os.write(fd, block)
                os.fsync(fd)
            finally:
                os.close(fd)
            rates.append(f"{1024 / (time.monotonic() - start):.0f}")
    except OSError:
        pass
    finally:
        for p in paths:
            if os.path.exists(p):
                os.remove(p)
    print(" ".join(rates))
    return 0


if __name__ == "__main__":
    sys.exit(main())
