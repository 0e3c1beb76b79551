#!/usr/bin/env python3
"""Times two commands side by side: alternating runs (each first in every other pair), medians and the median of pairwise ratios
of CPU time (user + system) and wall time. For comparing builds or options on a noisy machine.

    bench/ab.py [-n RUNS] 'COMMAND A' 'COMMAND B'
"""
import statistics
import time

from side_by_side import alternate, command_line, run

runs, commands, _ = command_line(__doc__, 9)


def measure(i):
    start = time.perf_counter()
    cpu, _ = run(commands[i])
    return cpu, time.perf_counter() - start


results = alternate(commands, runs, measure)
for label, r in zip("AB", results):
    print(f"{label}: cpu {statistics.median(x[0] for x in r):.3f} s  wall {statistics.median(x[1] for x in r):.3f} s")
ratio_cpu = statistics.median(b[0] / a[0] for a, b in zip(*results))
ratio_wall = statistics.median(b[1] / a[1] for a, b in zip(*results))
print(f"B/A median of pairwise ratios ({runs} pairs): cpu {ratio_cpu:.3f}  wall {ratio_wall:.3f}")
