#!/usr/bin/env python3
"""Times two commands side by side: alternating runs (each first in every other pair), medians and the median of pairwise ratios
of CPU time (user + system) and wall time. For comparing builds or options on a noisy machine.

    bench/ab.py [-n RUNS] 'COMMAND A' 'COMMAND B'
"""
import os
import resource
import shlex
import statistics
import subprocess
import sys
import time

args = sys.argv[1:]
runs = 9
if args[:1] == ["-n"]:
    runs, args = int(args[1]), args[2:]
if len(args) != 2:
    sys.exit(__doc__)
commands = [shlex.split(a) for a in args]


def measure(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, cwd=os.environ.get("AB_DIR", "/tmp"))
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


for cmd in commands:  # one unmeasured warm-up each
    measure(cmd)
results = [[], []]
for n in range(runs):
    # Every other pair runs B first: the second of two runs in a row is often a little slower.
    for i in ((0, 1) if n % 2 == 0 else (1, 0)):
        results[i].append(measure(commands[i]))
for label, r in zip("AB", results):
    print(f"{label}: cpu {statistics.median(x[0] for x in r):.3f} s  wall {statistics.median(x[1] for x in r):.3f} s")
ratio_cpu = statistics.median(b[0] / a[0] for a, b in zip(*results))
ratio_wall = statistics.median(b[1] / a[1] for a, b in zip(*results))
print(f"B/A median of pairwise ratios ({runs} pairs): cpu {ratio_cpu:.3f}  wall {ratio_wall:.3f}")
