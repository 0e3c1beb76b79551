#!/usr/bin/env python3
"""Prices the profiles' parts: runs two command lines of bench/phase_times side by side (alternating
order) and prints, for each step of the run, the median thread CPU time of each and the median of
the pairwise differences. Steps: before (loader, options), start (profiles started), run (the kept
run), heap (heap profile written), cpu (CPU profile written), after (exit: the process's CPU time
less the thread's at the last step). A whole run varies by more than a profile's part costs; one
step measured inside each process does not.

    bench/phases.py [-n RUNS] 'COMMAND A' 'COMMAND B'

e.g. from /tmp: bench/phases.py -n 41 'BUILD/bench/phase_times -cpuprofile= -memprofile=' BUILD/bench/phase_times
"""
import statistics
import subprocess
import sys

from side_by_side import alternate, command_line, run

runs, commands, texts = command_line(__doc__, 21)


def measure(i):
    cpu, p = run(commands[i], stderr=subprocess.PIPE)
    steps = {}
    for line in p.stderr.splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "phase":
            steps[words[1]] = float(words[2])
    if not steps:
        sys.exit(f"{texts[i]}: no phase lines (is it bench/phase_times?)")
    steps["after"] = cpu * 1e3 - sum(steps.values())
    steps["total"] = cpu * 1e3
    return steps


results = alternate(commands, runs, measure)
print(f"ms of CPU, medians of {runs} runs each      A         B       B-A (median of pairs)")
for step in results[0][0]:
    a = statistics.median(r[step] for r in results[0])
    b = statistics.median(r[step] for r in results[1])
    d = statistics.median(y[step] - x[step] for x, y in zip(*results))
    print(f"  {step:8s} {a:25.3f} {b:9.3f} {d:+9.3f}")
