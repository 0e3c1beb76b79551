#!/usr/bin/env python3
"""Runs the benchmark and checks the profiles it writes with the real readers: `go tool pprof`
and `protoc --decode_raw`. Usage: check_profiles.py PATH/TO/loopbench"""
import gzip
import os
import re
import resource
import subprocess
import sys
import tempfile

exe = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp(prefix="loopbench-profiles-")
env = dict(os.environ, HOME=work, GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "go"))
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(args, cwd=work, extra_env=None):
    return subprocess.run(args, cwd=cwd, env=dict(env, **(extra_env or {})), capture_output=True, text=True,
                          check=True).stdout


def child_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_timed(args, cwd, extra_env=None):
    """Runs args; returns its standard output and the CPU time it used (user + system)."""
    before = child_cpu_seconds()
    out = run(args, cwd=cwd, extra_env=extra_env)
    return out, child_cpu_seconds() - before


def pprof(*args):
    return run(["go", "tool", "pprof", *args])


def decode_raw(path):
    with open(path, "rb") as f:
        message = gzip.decompress(f.read())
    return subprocess.run(["protoc", "--decode_raw"], input=message, capture_output=True, check=True).stdout.decode()


def top_level_fields(text):
    """Field numbers that appear at nesting depth 0 of protoc's text output."""
    fields, depth = set(), 0
    for line in text.splitlines():
        s = line.strip()
        if depth == 0 and (m := re.match(r"(\d+)[: ]", s)):
            fields.add(int(m.group(1)))
        depth += s.endswith("{") - (s == "}")
    return fields


def parse_raw(text):
    """Sample values and location stacks, and each location's frames, from `pprof -raw`."""
    samples, locations, section, current = [], {}, None, None
    for line in text.splitlines():
        if line.startswith(("Samples:", "Locations", "Mappings")):
            section = line.split()[0].rstrip(":")
            continue
        if section == "Samples" and (m := re.match(r"\s*([\d\s]+):\s*([\d\s]*)$", line)):
            samples.append(([int(v) for v in m.group(1).split()], [int(v) for v in m.group(2).split()]))
        elif section == "Locations":
            if m := re.match(r"\s*(\d+): (0x[0-9a-f]+) M=(\d+) ?(.*)$", line):
                current = int(m.group(1))
                locations[current] = {"mapping": int(m.group(3)), "frames": []}
                rest = m.group(4)
            else:
                rest = line.strip()
            if current is not None and rest:
                if fm := re.match(r"(.+?) (\S*):(\d+) s=", rest):
                    locations[current]["frames"].append((fm.group(1), fm.group(2), int(fm.group(3))))
    return samples, locations


def duration_seconds(path):
    """duration_nanos (field 10) as protoc decodes it: exact, whatever units pprof would print."""
    return int(re.search(r"^10: (\d+)$", decode_raw(path), re.M).group(1)) / 1e9


def frames_of(locations, stack):
    return [f for loc in stack for f in locations[loc]["frames"]]


# --- CPU profile: the whole sequence (heap profile off, so the fifty extra runs happen too).
cpu_dir = os.path.join(work, "cpu")
os.mkdir(cpu_dir)
out, cpu_seconds = run_timed([exe, "-memprofile="], cwd=cpu_dir)
check(out.startswith("# of loops: 76001"), "the run with the heap profile off prints the loop count")
cpu = os.path.join(cpu_dir, "cpu.pprof")

raw = decode_raw(cpu)
fields = top_level_fields(raw)
check({1, 2, 3, 4, 5, 6, 9, 10, 11, 12} <= fields, f"protoc: the CPU profile has the expected fields ({sorted(fields)})")
check(re.search(r"^12: 10000000$", raw, re.M) is not None, "protoc: period 10000000")
check(raw.count('6: ""') >= 1 and re.search(r'^6: "samples"$', raw, re.M) is not None, "protoc: string table")

text = pprof("-raw", cpu)
check("PeriodType: cpu nanoseconds" in text, "pprof: period type cpu/nanoseconds")
check("Period: 10000000" in text, "pprof: period 10 ms")
check("samples/count cpu/nanoseconds" in text, "pprof: sample types samples/count, cpu/nanoseconds")
duration = duration_seconds(cpu)
samples, locations = parse_raw(text)
count = sum(v[0] for v, _ in samples)
check(all(v[1] == v[0] * 10000000 for v, _ in samples), "pprof: cpu value = samples x period")
# ITIMER_PROF counts the process's CPU time, so the samples must account for it (less the few
# milliseconds before the profile starts and after it stops); a busy machine stretches the
# profile's wall-clock span instead, which only has to cover that CPU time.
expected = cpu_seconds / 0.01
check(abs(count - expected) <= 0.15 * expected, f"{count} samples for {cpu_seconds:.3f} s of CPU time (expected {expected:.0f} +-15%)")
check(duration >= 0.9 * cpu_seconds, f"profile span {duration:.3f} s covers the run's {cpu_seconds:.3f} s of CPU time")
reaching = sum(v[0] for v, stack in samples if any(f[0] == "main" for f in frames_of(locations, stack)))
check(reaching >= 0.98 * count, f"{reaching} of {count} samples reach main")
bare = [i for i, loc in locations.items() if loc["mapping"] == 1 and not loc["frames"]]
check(not bare, f"every location in the program has a function and line ({len(bare)} bare)")

top = pprof("-top", "-nodecount=40", cpu)
check("FindLoops" in top and re.search(r"\b(DFS|CollapseLoops|ClassifyPredecessors|FindSet)\b", top),
      "pprof -top names the loop finder's functions")
cum = pprof("-top", "-cum", "-lines", "-nodecount=40", cpu)
check(re.search(r"FindLoops \S*havlak\.cc:\d+", cum) is not None, "pprof -top -cum -lines: FindLoops with file and line")
flat = pprof("-top", "-lines", "-nodecount=20", cpu)
check(re.search(r"(DFS|CollapseLoops|ClassifyPredecessors|FindSet|Init|ForEach|insert)\S* \S*\.(cc|h):\d+", flat)
      is not None, "pprof -top -lines: the flat list has loop-finder lines")
listing = pprof("-list", "^FindLoops$", cpu)
check("ROUTINE" in listing and "ClassifyAndCollapse(run, lsgraph)" in listing, "pprof -list FindLoops shows source lines")

# --- The CPU profile's rate (CPUPROFILE_FREQUENCY), over the whole run: the period follows the rate,
# and samples x period is the run's CPU time (user + system) within 10 %. Above 100 Hz the perf task
# clock samples; where perf_event_open is refused the program falls back to 100 Hz and says so.
for hz in (100, 1000, 5000):
    rate_dir = os.path.join(work, f"rate-{hz}")
    os.mkdir(rate_dir)
    out, cpu_seconds = run_timed([exe, "-memprofile="], cwd=rate_dir, extra_env={"CPUPROFILE_FREQUENCY": str(hz)})
    path = os.path.join(rate_dir, "cpu.pprof")
    text = pprof("-raw", path)
    period = int(re.search(r"^Period: (\d+)$", text, re.M).group(1))
    comments = re.findall(r"^Comment: (.*)$", text, re.M)
    samples, _ = parse_raw(text)
    count = sum(v[0] for v, _ in samples)
    profiled = count * period / 1e9
    refused = any("perf_event_open" in c for c in comments)
    if refused:
        print(f"skip {hz} Hz: {comments}")
        check(period == 10000000, f"{hz} Hz refused: the profile's period is 10 ms")
    else:
        check(period == 1000000000 // hz, f"{hz} Hz: period {period} ns ({comments})")
    check(abs(profiled - cpu_seconds) <= 0.10 * cpu_seconds,
          f"{hz} Hz: {count} samples x {period} ns = {profiled:.3f} s for {cpu_seconds:.3f} s of CPU time (+-10%)")
    if hz == 1000 and not refused:
        check(count >= 350, f"1000 Hz: {count} samples in the whole run (at least 350)")

# --- Heap profile: the default options (both profiles on).
heap_dir = os.path.join(work, "heap")
os.mkdir(heap_dir)
out = run([exe], cwd=heap_dir)
check(out == "", "the default run prints nothing")
heap = os.path.join(heap_dir, "mem.prof")
raw = decode_raw(heap)
fields = top_level_fields(raw)
check(14 not in fields and {1, 2, 3, 4, 5, 6, 11, 12} <= fields, "protoc: heap profile fields, no default sample type")
check(re.search(r"^12: 524288$", raw, re.M) is not None, "protoc: period 524288")
text = pprof("-raw", heap)
check("PeriodType: space bytes" in text and "Period: 524288" in text, "pprof: period type space/bytes, 524288")
check("alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes" in text,
      "pprof: the four heap sample types in order")
samples, locations = parse_raw(text)
bare = [i for i, loc in locations.items() if loc["mapping"] == 1 and not loc["frames"]]
check(not bare, f"every heap location in the program has a function and line ({len(bare)} bare)")
alloc = pprof("-sample_index=alloc_space", "-top", "-cum", "-lines", "-nodecount=60", heap)
check(re.search(r"FindLoops \S*havlak\.cc:\d+", alloc) is not None, "alloc_space: the loop finder's allocation sites")
check(re.search(r"(CreateNode|NewBasicBlockEdge) \S*cfg\.(cc|h):\d+", alloc) is not None,
      "alloc_space: the graph's allocation sites")
inuse = pprof("-sample_index=inuse_space", "-top", "-cum", "-nodecount=60", heap)
check(re.search(r"LSG::NewLoop|SimpleLoop", inuse) is not None, "inuse_space: the kept loop structure graph is live")
check(re.search(r"CFG::CreateNode|NewBasicBlockEdge", inuse) is not None, "inuse_space: the control-flow graph is live")
# The flat view names the program's allocation sites first, not the arena or operator new (the
# profile's drop_frames names the allocation machinery).
sites = r"(CFG::CreateNode|NewBasicBlockEdge|LSG::NewLoop|LSG::AddLoop|NewLSG|RunState::RunState|DFS)\b"
for index in ("inuse_space", "alloc_space"):
    flat = pprof(f"-sample_index={index}", "-top", "-nodecount=5", heap)
    rows = flat.split("flat%", 1)[-1].splitlines()[1:]
    first = rows[0].split(None, 5)[-1] if rows else ""
    check(re.match(sites, first) is not None, f"{index} -top: the first line names an allocation site ({first!r})")
run(["gzip", "-t", os.path.join(heap_dir, "cpu.pprof")])

# The structural rules the reader enforces (ids, string indexes, value counts), decoded independently.
checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_pprof_file.py")
for path, name in ((cpu, "FindLoops"), (heap, "FindLoops"), (os.path.join(heap_dir, "cpu.pprof"), "main")):
    ok = subprocess.run([sys.executable, checker, path, "--expect", name], env=env).returncode == 0
    check(ok, f"independent decoder accepts {os.path.relpath(path, work)}")

if failures:
    print(f"{len(failures)} profile check(s) failed; profiles kept in {work}", file=sys.stderr)
    sys.exit(1)
subprocess.run(["rm", "-rf", work])
print("profiles: all checks passed")
