#!/usr/bin/env python3
"""Runs a program and the reference floor under cachegrind with one fixed simulated cache and prints
their instructions, data references and D1 misses (reads + writes), and the ratios program / floor.
The cache is fixed (32 KiB 8-way D1 and I1 with 64-byte lines, 8 MiB 16-way last level), so the
figures are the same on any machine.

    bench/cache_ratios.py [--compare PATH] [--keep DIR] PROGRAM [ARG ...]

The arguments default to the whole run with both profiles off (-cpuprofile= -memprofile=). The floor
is built from the floor/ folder beside the compare script (default ../shared/bench/compare from
the source tree). --keep DIR leaves cachegrind.program and cachegrind.floor in DIR for cg_annotate.
"""
import argparse
import os
import subprocess
import sys
import tempfile

CACHE = ["--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,16,64"]


def cachegrind(exe, args, out_file, cwd):
    """Starts exe under cachegrind; returns the process."""
    command = ["valgrind", "--tool=cachegrind", "--cache-sim=yes", *CACHE, f"--cachegrind-out-file={out_file}", exe, *args]
    return subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def totals(out_file):
    """The summary line of a cachegrind output file, by event name."""
    events = summary = None
    with open(out_file) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                summary = [int(x) for x in line.split()[1:]]
    if events is None or summary is None:
        sys.exit(f"cache_ratios: no summary in {out_file}")
    return dict(zip(events, summary))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compare", default=os.path.join(here, "..", "..", "shared", "bench", "compare"))
    parser.add_argument("--keep", help="directory to leave the cachegrind output files in")
    parser.add_argument("program")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    args = opts.args or ["-cpuprofile=", "-memprofile="]
    floor_dir = os.path.join(os.path.dirname(os.path.realpath(opts.compare)), "floor")
    if not os.path.isdir(floor_dir):
        sys.exit(f"cache_ratios: no floor/ beside {opts.compare}")

    with tempfile.TemporaryDirectory() as work:
        build = os.path.join(work, "floor-build")
        subprocess.run(["make", "-s", "-C", floor_dir, f"BUILD={build}"], check=True, stdout=subprocess.DEVNULL)
        keep = os.path.abspath(opts.keep) if opts.keep else work
        os.makedirs(keep, exist_ok=True)
        runs = {}
        for label, exe in (("program", os.path.realpath(opts.program)), ("floor", os.path.join(build, "havlak_floor"))):
            runs[label] = cachegrind(exe, args, os.path.join(keep, f"cachegrind.{label}"), work)
        outputs = {}
        for label, proc in runs.items():
            out, err = proc.communicate()
            if proc.returncode != 0:
                sys.exit(f"cache_ratios: {label} exited with status {proc.returncode}:\n{err}")
            outputs[label] = out
        if outputs["program"] != outputs["floor"]:
            sys.exit(f"cache_ratios: the outputs differ:\n{outputs['floor']}---\n{outputs['program']}")
        t = {label: totals(os.path.join(keep, f"cachegrind.{label}")) for label in runs}

    rows = (
        ("instructions", lambda e: e["Ir"]),
        ("data references", lambda e: e["Dr"] + e["Dw"]),
        ("D1 misses", lambda e: e["D1mr"] + e["D1mw"]),
        ("D1 read misses", lambda e: e["D1mr"]),
        ("D1 write misses", lambda e: e["D1mw"]),
        ("LL misses", lambda e: e["DLmr"] + e["DLmw"]),
    )
    print(f"arguments: {' '.join(args) or '(none)'}; cache {' '.join(CACHE)}")
    print(f"{'':16} {'program':>15} {'floor':>15} {'ratio':>7}")
    for name, get in rows:
        p, f = get(t["program"]), get(t["floor"])
        print(f"{name:16} {p:15,} {f:15,} {p / f if f else float('nan'):7.3f}")


if __name__ == "__main__":
    main()
