#!/usr/bin/env python3
"""Runs the benchmark and the example program and checks the profiles they write with the real
readers: `go tool pprof` and `protoc --decode_raw`.
Usage: check_profiles.py PATH/TO/loopbench [PATH/TO/table_profile]
The example defaults to example/table_profile in the benchmark's build directory. Programs of a
cross build run through the command in LOOPBENCH_EMULATOR (e.g. "qemu-aarch64-static -L /")."""
import gzip
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
import time

from checks import Checks

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(__doc__, file=sys.stdout if len(sys.argv) > 1 else sys.stderr)
    sys.exit(0 if len(sys.argv) > 1 else 2)
exe = os.path.abspath(sys.argv[1])
example = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                          os.path.join(os.path.dirname(os.path.dirname(exe)), "example", "table_profile"))
example_source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "example",
                              "table_profile.cc")
launch = shlex.split(os.environ.get("LOOPBENCH_EMULATOR", ""))
check = Checks("loopbench-profiles-")
work, env, failures = check.work, check.env, check.failures


def run(args, cwd=work, extra_env=None):
    return subprocess.run(args, cwd=cwd, env=dict(env, **(extra_env or {})), capture_output=True, text=True,
                          check=True).stdout


def child_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_timed(args, cwd, extra_env=None):
    """Runs args; returns its standard output and the CPU time it used (user + system), exact and as
    the kernel's tick accounting has it: the interval timer (100 Hz and below) counts the latter,
    which on a loaded CPU ran 10-20 % ahead."""
    before = child_cpu_seconds()
    with tempfile.TemporaryFile() as err, subprocess.Popen(args, cwd=cwd, env=dict(env, **(extra_env or {})),
                                                           stdout=subprocess.PIPE, stderr=err, text=True) as p:
        out = p.stdout.read()
        os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)  # exited, not reaped: its clocks still read
        ticked = time.clock_gettime(~p.pid * 8)  # the kernel's MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_PROF)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, args, out)
    return out, child_cpu_seconds() - before, ticked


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
                # file:line, or file:line:column (Go 1.24 on)
                if fm := re.match(r"(.+?) (\S*?):(\d+)(?::\d+)? s=", rest):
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
out, _, cpu_seconds = run_timed([*launch, exe, "-memprofile="], cwd=cpu_dir)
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
# Every sample is labelled with its phase: the whole run's time is mostly the extra runs, and each
# phase's share of the profile is its share of the samples.
tags = pprof("-tags", cpu)
phases = dict((name, float(share)) for share, name in re.findall(r"\(\s*([\d.]+)%\): (\S+)", tags.split(" phase:", 1)[-1]))
check(" phase: Total" in tags and phases and max(phases, key=phases.get) == "extra-runs",
      f"pprof -tags: the CPU samples' phases, the extra runs first ({phases})")
check(abs(sum(phases.values()) - 100) < 0.5, "pprof -tags: every CPU sample has a phase")
focused = pprof("-tagfocus=phase=extra-runs", "-top", "-nodecount=5", cpu)
check("FindLoops" in pprof("-tagfocus=phase=extra-runs", "-top", "-cum", "-nodecount=20", cpu) and "Active filters" in focused,
      "pprof -tagfocus=phase=extra-runs: the loop finder's samples")
listing = pprof("-list", "^FindLoops$", cpu)
check("ROUTINE" in listing and "ClassifyAndCollapse(run, lsgraph)" in listing, "pprof -list FindLoops shows source lines")

# --- The CPU profile's rate (CPUPROFILE_FREQUENCY), over the whole run: the period follows the rate,
# and samples x period is the run's CPU time (user + system) within 10 %. Above 100 Hz the perf task
# clock samples; where perf_event_open is refused the wall timer does, at the rate asked, and where
# that is refused too the program falls back to 100 Hz; the profile's comment says which.
for hz in (100, 1000, 5000):
    rate_dir = os.path.join(work, f"rate-{hz}")
    os.mkdir(rate_dir)
    out, exact, ticked = run_timed([*launch, exe, "-memprofile="], cwd=rate_dir, extra_env={"CPUPROFILE_FREQUENCY": str(hz)})
    path = os.path.join(rate_dir, "cpu.pprof")
    text = pprof("-raw", path)
    period = int(re.search(r"^Period: (\d+)$", text, re.M).group(1))
    comments = re.findall(r"^Comment: (.*)$", text, re.M)
    samples, _ = parse_raw(text)
    count = sum(v[0] for v, _ in samples)
    profiled = count * period / 1e9
    cpu_seconds = ticked if period >= 10000000 else exact
    refused = any("perf_event_open" in c and "interval timer" in c for c in comments)
    if refused:
        print(f"skip {hz} Hz: {comments}")
        check(period == 10000000, f"{hz} Hz refused: the profile's period is 10 ms")
    else:
        check(period == 1000000000 // hz, f"{hz} Hz: period {period} ns ({comments})")
    check(abs(profiled - cpu_seconds) <= 0.10 * cpu_seconds,
          f"{hz} Hz: {count} samples x {period} ns = {profiled:.3f} s for {cpu_seconds:.3f} s of CPU time (+-10%)")
    # Where the clock tells each sample's mode, the kernel's share of the samples is the kernel's
    # share of the CPU time that its tick accounting gives in the comment, within 10 points, less
    # the signals' delivery (the sampling cost), which the tick sees and the samples never: each is
    # taken a period after the last, in the program's time. At 1,000 Hz only: under 5,000 signals a
    # second the tick accounting put 12 to 49 % of a whole run in the kernel where perf saw 7 to 15.
    modes = dict((name, float(share)) for share, name in
                 re.findall(r"\(\s*([\d.]+)%\): (\S+)", pprof("-tags", path).split(" mode:", 1)[-1].split(" phase:")[0]))
    ticked_share = re.search(r"kernel time: ([\d.]+) %", "\n".join(comments))
    check(ticked_share is not None and any(c.startswith("sampling cost: ") for c in comments),
          f"{hz} Hz: the comments give the kernel's share and the sampling cost")
    cost_share = re.search(r"^sampling cost: .*, ([\d.]+) % of the profile's CPU time$", "\n".join(comments), re.M)
    if hz == 1000 and any("labelled mode=user or mode=kernel" in c for c in comments) and ticked_share and cost_share:
        kernel = modes.get("kernel", 0.0)
        # On a busy machine the delivery may fall in the program's ticks instead (preempted before the
        # handler ran): so within 10 points of the span from the share less the cost to the share.
        ticked_kernel = float(ticked_share[1])
        program = max(0.0, ticked_kernel - float(cost_share[1]))
        check(program - 10 <= kernel <= ticked_kernel + 10,
              f"{hz} Hz: mode=kernel {kernel} % of the samples, {ticked_kernel} % kernel time by tick accounting, "
              f"less {cost_share[1]} % sampling cost: {program:.1f} (+-10 points)")
    if hz == 1000 and not refused:
        # Ten times the default's samples: at least 90 % of what the run's own CPU time calls for,
        # however fast the machine (an absolute count holds only on a slow one).
        check(count >= 0.9 * cpu_seconds * hz, f"1000 Hz: {count} samples for {cpu_seconds:.3f} s of CPU time (at least 90 %)")

# --- Each phase's share of a 1,000 Hz whole run against the thread's CPU time in that phase, as
# bench/phase_cpu (this program, reporting it) measured it in the same run; among the workload's
# phases, since "other" holds the parts before and after the profile.
phase_cpu = os.path.join(os.path.dirname(os.path.dirname(exe)), "bench", "phase_cpu")
if os.access(phase_cpu, os.X_OK):
    phase_dir = os.path.join(work, "phase-cpu")
    os.mkdir(phase_dir)
    p = subprocess.run([*launch, phase_cpu, "-memprofile="], cwd=phase_dir, env=dict(env, CPUPROFILE_FREQUENCY="1000"),
                       capture_output=True, text=True, check=True)
    measured = {name: float(ms) for name, ms in re.findall(r"^phase-cpu (\S+) ([\d.]+)$", p.stderr, re.M) if name != "other"}
    tags = pprof("-tags", os.path.join(phase_dir, "cpu.pprof")).split(" phase:", 1)[-1]
    profiled = {name: float(ms) for ms, unit, name in re.findall(r"^\s+([\d.]+)(m?s) \(\s*[\d.]+%\): (\S+)$", tags, re.M)
                for ms in [float(ms) * (1 if unit == "ms" else 1000)] if name != "other"}
    worst = max((abs(100 * profiled.get(n, 0) / sum(profiled.values()) - 100 * measured[n] / sum(measured.values())), n)
                for n in measured) if measured and profiled else (100, "none")
    check(set(profiled) <= set(measured) and worst[0] <= 3,
          f"1000 Hz: each phase's share within 3 points of its CPU time (worst {worst[1]}: {worst[0]:.1f} points)")
else:
    print(f"skip phase shares: no {phase_cpu}")

# --- Heap profile: the default options (both profiles on).
heap_dir = os.path.join(work, "heap")
os.mkdir(heap_dir)
out = run([*launch, exe], cwd=heap_dir)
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
# The heap samples carry the phase of their allocation: the live graph was built in its phase, the
# warm-up runs allocated and freed their working state.
tags = pprof("-tags", "-sample_index=alloc_space", heap)
heap_phases = set(re.findall(r"\): (\S+)", tags.split(" phase:", 1)[-1]))
check({"warm-up", "benchmark-graph", "kept-run"} <= heap_phases, f"pprof -tags: the heap samples' phases ({sorted(heap_phases)})")
inuse_graph = pprof("-sample_index=inuse_space", "-tagfocus=phase=benchmark-graph", "-top", "-nodecount=5", heap)
check(re.search(r"CFG::CreateNode|NewBasicBlockEdge", inuse_graph) is not None,
      "pprof -tagfocus=phase=benchmark-graph: the live graph's allocations")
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

# --- Callers, names and mappings as a reader meets them, in the whole run's CPU profile and the
# heap profile.
def mapping_flags(text):
    """Mapping id -> the flags pprof -raw prints ("FN", "FL", "LN", "IN")."""
    return {int(m.group(1)): set(re.findall(r"\[(\w\w)\]", m.group(2)))
            for m in re.finditer(r"^\s*(\d+): 0x[0-9a-f]+/0x[0-9a-f]+/0x[0-9a-f]+ \S*(?: [^\s\[]\S*)?((?: ?\[\w\w\])*)\s*$",
                                 text.split("Mappings", 1)[-1], re.M)}


for label, path in (("CPU profile", cpu), ("heap profile", heap)):
    text = pprof("-raw", path)
    samples, locations = parse_raw(text)
    stacks = [[f[0] for f in frames_of(locations, stack)] for _, stack in samples]
    # The program has no recursion: a function above itself is a split-off part or a lost frame.
    twice = sorted({a for names in stacks for a, b in zip(names, names[1:]) if a == b})
    check(not twice, f"{label}: no function calls itself ({twice})")
    callers = {names[i + 1] for names in stacks for i, name in enumerate(names[:-1]) if name == "FindHavlakLoops"}
    expected = {"RunUntilKept", "RunToEnd"} if label == "CPU profile" else {"RunUntilKept"}
    # The heap profile stops after the kept run; the CPU profile's whole run spends most of its
    # time in the fifty further runs.
    must = "RunToEnd" if label == "CPU profile" else "RunUntilKept"
    check(must in callers and callers <= expected,
          f"{label}: FindHavlakLoops is called from {sorted(expected)} only, {must} among them ({sorted(callers)})")
    names = {f[0] for loc in locations.values() for f in loc["frames"]}
    odd = sorted(n for n in names if re.search(r"@|\[abi:|\{unnamed type\}|\{lambda[^}]|::\$_\d", n))
    check(not odd, f"{label}: no symbol versions or ABI tags in names, lambdas named one way ({odd})")
    for mapping, flags in mapping_flags(text).items():
        frames = [loc["frames"] for loc in locations.values() if loc["mapping"] == mapping]
        has = {"FN": any(f[0] for fs in frames for f in fs), "FL": any(f[1] for fs in frames for f in fs),
               "LN": any(f[2] > 0 for fs in frames for f in fs), "IN": any(len(fs) > 1 for fs in frames)}
        check(flags == {k for k, v in has.items() if v}, f"{label}: mapping {mapping}'s flags {sorted(flags)} are "
                                                          f"what its frames have ({sorted(k for k, v in has.items() if v)})")
peek = pprof("-peek", "^FindHavlakLoops$", cpu)
above = re.findall(r"^\s+\S+\s+\S+%\s+\|\s+(.+?)\s*$", peek.split("| FindHavlakLoops", 1)[0], re.M)
check("RunToEnd" in above and set(above) <= {"RunUntilKept", "RunToEnd"},
      f"pprof -peek FindHavlakLoops: its callers are the run sequence's ({above})")
listing = pprof("-list", "^CFG::CreateNode$", heap)
routine = re.search(r"^\s*(\S+)\s+(\S+) \(flat, cum\)", listing, re.M)
top_row = re.search(r"^\s*\S+\s+\S+%\s+\S+%\s+(\S+)\s+\S+%\s+CFG::CreateNode$", pprof("-top", "-cum", heap), re.M)
check(routine is not None and top_row is not None and routine.group(2) == top_row.group(1),
      f"CFG::CreateNode's cumulative bytes in -list ({routine and routine.group(2)}) are -top -cum's "
      f"({top_row and top_row.group(1)})")

# --- The example: another program, using the layer through profile/profile.h alone. Its source
# says where each function and allocation is; it prints what it allocated, and the profiles must
# show both with files and lines.
def source_lines():
    with open(example_source) as f:
        source = f.read().splitlines()

    def find(text, start=1):
        return next(n for n, line in enumerate(source, 1) if n >= start and text in line)

    def body(signature):
        first = find(signature)
        return first, next(n for n, line in enumerate(source, 1) if n > first and line == "}")

    build, hashing = body("Rows BuildTable("), body("Rows HashRows(")
    return {"BuildTable": {"body": build, "alloc": find("rows.emplace_back(", build[0]), "call": find("= BuildTable(")},
            "HashRows": {"body": hashing, "alloc": find("digests.emplace_back(", hashing[0]), "call": find("= HashRows(")}}


example_file = "example/" + os.path.basename(example_source)


def own_frames(locations, stack, name):
    """(line, caller's line) of each frame of `name` in the example's source; the caller is the
    next frame out, which must be in that source too (None otherwise)."""
    frames = frames_of(locations, stack)
    out = []
    for i, (fn, file, line) in enumerate(frames):
        if (fn == name or fn.endswith("::" + name)) and file.endswith(example_file):
            caller = frames[i + 1] if i + 1 < len(frames) else None
            out.append((line, caller[2] if caller and caller[1].endswith(example_file) else None))
    return out


def check_example():
    """Runs the example and checks its two profiles; returns their paths (none if it did not run)."""
    if not os.access(example, os.X_OK):
        check(False, f"the example is built ({example})")
        return []
    lines = source_lines()
    example_dir = os.path.join(work, "example")
    os.mkdir(example_dir)
    out, _, cpu_seconds = run_timed([*launch, example, "cpu.pprof", "mem.prof"], cwd=example_dir)
    totals = re.match(r"rows: (\d+) bytes allocated, (\d+) in use; digests: (\d+) bytes allocated, (\d+) in use", out)
    check(totals is not None, "the example prints what it allocated")
    if totals is None:
        return []
    exact = {"BuildTable": (int(totals[1]), int(totals[2])), "HashRows": (int(totals[3]), int(totals[4]))}
    cpu, heap = os.path.join(example_dir, "cpu.pprof"), os.path.join(example_dir, "mem.prof")

    samples, locations = parse_raw(pprof("-raw", example, cpu))
    count = sum(v[0] for v, _ in samples)
    expected = cpu_seconds / 0.01
    # Two samples' slack: a fast machine runs the example in a few dozen periods.
    check(count > 0 and abs(count - expected) <= 0.2 * expected + 2,
          f"example: {count} CPU samples for {cpu_seconds:.3f} s of CPU time (expected {expected:.0f} +-20%)")
    for name, where in lines.items():
        first, last = where["body"]
        found = [(v[0], f) for v, stack in samples for f in own_frames(locations, stack, name)]
        # Each function holds a third or more of the example's time: a tenth of its samples, at any speed.
        check(sum(n for n, _ in found) >= max(1, 0.1 * count),
              f"example CPU profile: {sum(n for n, _ in found)} of {count} samples pass through {name}")
        seen = sorted({line for _, (line, _) in found})
        check(all(first <= line <= last for line in seen),
              f"example CPU profile: {name}'s lines {seen} lie in {example_file}:{first}-{last}")
        check(found and all(caller == where["call"] for _, (_, caller) in found),
              f"example CPU profile: {name}'s caller is main at line {where['call']}, the call")
    top = pprof("-top", "-lines", "-nodecount=30", example, cpu)
    first, last = lines["HashRows"]["body"]
    hash_lines = "|".join(str(n) for n in range(first, last + 1))
    check(re.search(rf"HashRows \S*{re.escape(example_file)}:({hash_lines})\b", top) is not None,
          "example, pprof -top -lines: HashRows with its file and lines")

    samples, locations = parse_raw(pprof("-raw", example, heap))
    for name, where in lines.items():
        at = [(v, f) for v, stack in samples for f in own_frames(locations, stack, name)]
        here = [v for v, (line, _) in at if line == where["alloc"]]
        alloc, inuse = sum(v[1] for v in here), sum(v[3] for v in here)
        alloc_exact, inuse_exact = exact[name]
        site = f"{name} {example_file}:{where['alloc']}"
        check(at and all(caller == where["call"] for _, (_, caller) in at),
              f"example heap profile: {name}'s caller is main at line {where['call']}, the call")
        # Hundreds of samples at 512 KiB each: the estimate is within a few per cent.
        check(abs(alloc - alloc_exact) <= 0.15 * alloc_exact,
              f"example heap profile: alloc_space at {site} {alloc} for {alloc_exact} allocated (+-15%)")
        # The live rows are some 64 samples, the live digests some 8: live at all, and the rows near.
        check(0 < inuse <= 2 * inuse_exact and (name != "BuildTable" or abs(inuse - inuse_exact) <= 0.5 * inuse_exact),
              f"example heap profile: inuse_space at {site} {inuse} for {inuse_exact} in use")
    alloc = pprof("-sample_index=alloc_space", "-top", "-cum", "-lines", "-nodecount=40", example, heap)
    check(all(re.search(rf"{name} \S*{re.escape(example_file)}:{where['alloc']}\b", alloc) for name, where in lines.items()),
          "example, pprof -top -cum -lines: the allocation lines of BuildTable and HashRows")
    return [cpu, heap]


example_profiles = check_example()

# The structural rules the reader enforces (ids, string indexes, value counts), decoded independently.
checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_pprof_file.py")
for path, names in ((cpu, ["FindLoops"]), (heap, ["FindLoops"]), (os.path.join(heap_dir, "cpu.pprof"), ["main"]),
                    *((p, ["BuildTable", "HashRows"]) for p in example_profiles)):
    expects = [a for name in names for a in ("--expect", name)]
    ok = subprocess.run([sys.executable, checker, path, *expects], env=env).returncode == 0
    check(ok, f"independent decoder accepts {os.path.relpath(path, work)}")

if failures:
    print(f"{len(failures)} profile check(s) failed; profiles kept in {work}", file=sys.stderr)
    sys.exit(1)
subprocess.run(["rm", "-rf", work])
print("profiles: all checks passed")
