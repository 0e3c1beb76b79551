#!/usr/bin/env python3
"""Runs a profiled command several times and compares the CPU profile's total with the CPU time
(user + system, getrusage) the command used: the clock's accuracy over a whole run. Each run's
profile is kept as DIR/run-N.pprof, for `go tool pprof -top DIR/run-*.pprof`.

    bench/cpu_profile_accuracy.py [-n RUNS] DIR HZ COMMAND [ARG...]

COMMAND runs in DIR with CPUPROFILE_FREQUENCY=HZ and must write DIR/cpu.pprof.
"""
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

args = sys.argv[1:]
runs = 5
if args[:1] == ["-n"]:
    runs, args = int(args[1]), args[2:]
if len(args) < 3:
    sys.exit(__doc__)
work, hz, command = args[0], args[1], args[2:]
env = dict(os.environ, CPUPROFILE_FREQUENCY=hz)


def profile_total(path):
    """(samples, cpu nanoseconds, comments) from go tool pprof -raw."""
    raw = subprocess.run(["go", "tool", "pprof", "-raw", path], check=True, capture_output=True, text=True).stdout
    samples = cpu = 0
    body = raw.split("samples/count cpu/nanoseconds", 1)[-1].split("Locations", 1)[0]
    for m in re.finditer(r"^\s*(\d+)\s+(\d+):", body, re.M):
        samples += int(m.group(1))
        cpu += int(m.group(2))
    return samples, cpu, re.findall(r"^Comment: (.*)$", raw, re.M)


ratios, counts, walls, cpus = [], [], [], []
for n in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, cwd=work, env=env, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    kept = os.path.join(work, f"run-{n}.pprof")
    shutil.copyfile(os.path.join(work, "cpu.pprof"), kept)
    samples, nanos, comments = profile_total(kept)
    ratios.append(nanos / 1e9 / cpu)
    counts.append(samples)
    walls.append(wall)
    cpus.append(cpu)
print(f"clock: {'; '.join(comments)}")
print(f"{runs} runs at {hz} Hz: samples {min(counts)}-{max(counts)}; CPU {statistics.median(cpus):.3f} s, "
      f"wall {statistics.median(walls):.3f} s (medians)")
print(f"profile total / CPU time: median {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f})")
