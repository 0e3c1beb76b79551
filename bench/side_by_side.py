"""What bench/ab.py and bench/phases.py share: their command line ([-n RUNS] 'COMMAND A' 'COMMAND B'),
running a command from AB_DIR (default /tmp) for its output and CPU time, and the alternating runs."""
import os
import resource
import shlex
import subprocess
import sys


def command_line(doc, default_runs):
    """(runs, [argv A, argv B], [text A, text B]) from sys.argv, or exit with `doc`."""
    args = sys.argv[1:]
    runs = default_runs
    if args[:1] == ["-n"]:
        runs, args = int(args[1]), args[2:]
    if len(args) != 2:
        sys.exit(doc)
    return runs, [shlex.split(a) for a in args], args


def run(cmd, stderr=None):
    """(CPU seconds, user + system, of the command; the finished process)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=stderr, text=True,
                       cwd=os.environ.get("AB_DIR", "/tmp"))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), p


def alternate(commands, runs, measure):
    """measure(i) for each command once unmeasured, then `runs` pairs, every other pair B first (the
    second of two runs in a row is often a little slower). Returns the two lists of results."""
    for i in range(len(commands)):
        measure(i)
    results = [[], []]
    for n in range(runs):
        for i in ((0, 1) if n % 2 == 0 else (1, 0)):
            results[i].append(measure(i))
    return results
