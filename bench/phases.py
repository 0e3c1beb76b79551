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
import os
import resource
import shlex
import statistics
import subprocess
import sys

args = sys.argv[1:]
runs = 21
if args[:1] == ["-n"]:
    runs, args = int(args[1]), args[2:]
if len(args) != 2:
    sys.exit(__doc__)
commands = [shlex.split(a) for a in args]


def measure(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       cwd=os.environ.get("AB_DIR", "/tmp"))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1e3
    steps = {}
    for line in p.stderr.splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "phase":
            steps[words[1]] = float(words[2])
    if not steps:
        sys.exit(f"{args[commands.index(cmd)]}: no phase lines (is it bench/phase_times?)")
    steps["after"] = total - sum(steps.values())
    steps["total"] = total
    return steps


for cmd in commands:  # one unmeasured warm-up each
    measure(cmd)
results = [[], []]
for n in range(runs):
    for i in ((0, 1) if n % 2 == 0 else (1, 0)):
        results[i].append(measure(commands[i]))
print(f"ms of CPU, medians of {runs} runs each      A         B       B-A (median of pairs)")
for step in results[0][0]:
    a = statistics.median(r[step] for r in results[0])
    b = statistics.median(r[step] for r in results[1])
    d = statistics.median(y[step] - x[step] for x, y in zip(*results))
    print(f"  {step:8s} {a:25.3f} {b:9.3f} {d:+9.3f}")
