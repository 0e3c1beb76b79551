#!/usr/bin/env python3
"""The kernel's share of a profiled run as the CPU profile tells it against perf's, run by run:
runs COMMAND (the program, writing cpu.pprof in AB_DIR, default /tmp) under `perf record -F 4999`
and prints perf's kernel share of the program's samples, the profile's mode=kernel share (where
the clock labels the mode) and the comment's tick-accounted share.

    bench/kernel_share.py [-n RUNS] 'COMMAND'      e.g. 'env CPUPROFILE_FREQUENCY=1000 build/release/main/loopbench'
"""
import os
import re
import shlex
import subprocess
import sys

args = sys.argv[1:]
runs = 10
if args[:1] == ["-n"]:
    runs, args = int(args[1]), args[2:]
if len(args) != 1:
    sys.exit(__doc__)
command = shlex.split(args[0])
program = os.path.basename(next(a for a in command if "/" in a or a == command[-1]))
cwd = os.environ.get("AB_DIR", "/tmp")


def share(pattern, text):
    m = re.search(pattern, text)
    return f"{float(m.group(1)):5.1f} %" if m else "    -  "


for _ in range(runs):
    subprocess.run(["perf", "record", "-q", "-F", "4999", "-o", "perf.data", *command], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    report = subprocess.run(["perf", "report", "-i", "perf.data", "--stdio", "--sort", "comm,dso"], cwd=cwd,
                            capture_output=True, text=True, check=True).stdout
    rows = [(float(p), dso) for p, comm, dso in re.findall(r"^\s+([\d.]+)%\s+(\S+)\s+(\S+)", report, re.M)
            if comm == program[:15]]
    total = sum(p for p, _ in rows)
    perf = 100 * sum(p for p, dso in rows if dso.startswith("[kernel")) / total if total else 0
    tags, comments = (subprocess.run(["go", "tool", "pprof", flag, "cpu.pprof"], cwd=cwd, capture_output=True,
                                     text=True).stdout for flag in ("-tags", "-comments"))
    labelled = share(r"\(\s*([\d.]+)%\): kernel", tags)
    ticked = share(r"kernel time: ([\d.]+) %", comments)
    print(f"perf {perf:5.1f} %   mode=kernel {labelled}   comment {ticked}")
