#!/usr/bin/env python3
"""profile_report.py: where a Wine process spent its time, from a flat perf recording.

    profile_report.py PERF_DATA MODULES_FILE [TOP]

MODULES_FILE lists the Windows modules of the process ("BASE SIZE PATH", hexadecimal, as
bench_host writes it with BENCH_MODULES_FILE). perf names the code of ELF files itself (the
kernel, Wine's Unix libraries, libc); the Windows modules are PE files it cannot read, so each
address inside one is turned into its module and a function here:
  - our own programs and DataClient.dll keep their symbol tables: the function is exact;
  - Wine's PE libraries are stripped: the function is the nearest export at or below the
    address, marked with "~" (an internal function shows under the export before it).
Prints the share of the samples by module and by function, the largest first.
"""
import bisect
import collections
import os
import re
import subprocess
import sys

OBJDUMP = "i686-w64-mingw32-objdump"
NM = "i686-w64-mingw32-nm"
CXXFILT = "i686-w64-mingw32-c++filt"


def windows_to_unix(path):
    """Z:\\a\\b -> /a/b; other drives are left as they are (not opened)."""
    if len(path) > 2 and path[1] == ":" and path[0].upper() == "Z":
        return path[2:].replace("\\", "/")
    return path


def find_pe_file(path):
    """The file behind a module path: Z: paths directly; Wine's builtin libraries (reported as
    C:\\windows\\system32\\NAME) from Wine's own library folder."""
    unix = windows_to_unix(path)
    if os.path.isfile(unix):
        return unix
    name = os.path.basename(path.replace("\\", "/")).lower()
    for folder in ("/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/wine/i386-windows"):
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    return None


class PeSymbols:
    """Function start addresses (RVAs) of one PE file, and whether they are exact."""

    def __init__(self, path):
        self.starts, self.names, self.exact = [], [], True
        if not path:
            return
        header = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True).stdout
        base = re.search(r"^ImageBase\s+([0-9a-fA-F]+)", header, re.M)
        image_base = int(base.group(1), 16) if base else 0
        # Functions of libraries built with one section per function keep only their section's
        # symbol (".text$MANGLED"): the mangled name is the function's.
        nm = subprocess.run([NM, "--defined-only", path], capture_output=True, text=True).stdout
        entries = []
        for line in nm.splitlines():
            parts = line.split(" ", 2)
            if len(parts) != 3 or parts[1] not in "tT":
                continue
            name = parts[2]
            section = name.startswith(".text$")
            if section:
                name = name[len(".text$"):]
            elif name.startswith("."):
                continue
            entries.append((int(parts[0], 16) - image_base, section, name))
        # Symbols carry the target's leading underscore, section names do not.
        demangled = [e[2] for e in entries]
        for section, flags in ((False, []), (True, ["-n"])):
            chosen = [i for i, e in enumerate(entries) if e[1] == section]
            out = subprocess.run([CXXFILT] + flags, input="\n".join(entries[i][2] for i in chosen),
                                 capture_output=True, text=True).stdout.splitlines()
            if len(out) == len(chosen):
                for i, name in zip(chosen, out):
                    demangled[i] = name
        best = {}  # at each address a symbol of its own before a section's
        for (rva, section, _), name in zip(entries, demangled):
            if rva not in best or (best[rva][0] and not section):
                best[rva] = (section, name)
        symbols = [(rva, name) for rva, (_, name) in best.items()]
        if not symbols:
            self.exact = False
            symbols = self._exports(header)
        symbols.sort()
        self.starts = [s for s, _ in symbols]
        self.names = [n for _, n in symbols]

    @staticmethod
    def _exports(header):
        rvas, names = {}, {}
        section = None
        for line in header.splitlines():
            if line.startswith("Export Address Table --"):
                section = "eat"
                continue
            if line.startswith("[Ordinal/Name Pointer] Table"):
                section = "names"
                continue
            if section == "eat":
                m = re.match(r"\s*\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-fA-F]+) Export RVA", line)
                if m:
                    rvas[int(m.group(1))] = int(m.group(2), 16)
                elif line.strip():
                    section = None
            elif section == "names":
                m = re.match(r"\s*\[\s*(\d+)\] (\S+)", line)
                if m:
                    names[int(m.group(1))] = m.group(2)
                elif line.strip():
                    section = None
        return [(rva, names.get(i, "#%d" % i)) for i, rva in rvas.items() if rva]

    def name(self, rva):
        i = bisect.bisect_right(self.starts, rva) - 1
        if i < 0:
            return "?"
        return self.names[i] if self.exact else "~" + self.names[i]


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: profile_report.py PERF_DATA MODULES_FILE [TOP]")
    data, modules_file = sys.argv[1], sys.argv[2]
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 15

    modules = []  # (base, end, short name, path)
    with open(modules_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\r\n").split(" ", 2)
            if len(parts) == 3:
                base, size = int(parts[0], 16), int(parts[1], 16)
                short = os.path.basename(parts[2].replace("\\", "/"))
                modules.append((base, base + size, short, parts[2]))
    modules.sort()
    bases = [m[0] for m in modules]
    symbols = {}

    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"],
                            capture_output=True, text=True, errors="replace").stdout
    by_module, by_function = collections.Counter(), collections.Counter()
    total = 0
    for line in script.splitlines():
        m = re.match(r"\s*([0-9a-fA-F]+)\s+(.*?)\s*\((.*)\)\s*$", line)
        if not m:
            continue
        ip, sym, dso = int(m.group(1), 16), m.group(2), m.group(3)
        total += 1
        i = bisect.bisect_right(bases, ip) - 1
        if i >= 0 and ip < modules[i][1]:
            base, _, short, path = modules[i]
            if short not in symbols:
                symbols[short] = PeSymbols(find_pe_file(path))
            module, function = short, symbols[short].name(ip - base)
        else:
            module = os.path.basename(dso) if dso not in ("", "[unknown]") else "[unknown]"
            function = sym if sym and sym != "[unknown]" else "?"
        by_module[module] += 1
        by_function[(module, function)] += 1

    if total == 0:
        print("    no samples")
        return
    print("    %d samples; by module:" % total)
    for module, n in by_module.most_common(top):
        print("      %5.1f %%  %s" % (100.0 * n / total, module))
    print("    by function:")
    for (module, function), n in by_function.most_common(top):
        print("      %5.1f %%  %-24s %s" % (100.0 * n / total, module, function))


if __name__ == "__main__":
    main()
