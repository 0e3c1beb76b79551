#!/usr/bin/env python3
"""Checks a gzip-compressed pprof profile the way the standard reader would reject it, with a
protobuf decoder of its own, and optionally that go tool pprof reads it and names a function.

usage: check_pprof_file.py PROFILE [--expect NAME]... [--go]
       check_pprof_file.py PROFILE --describe     (one line on what it holds)
Exit status 0 when every check passes; the failures are listed on standard error.
"""
import argparse
import gzip
import os
import subprocess
import sys
import tempfile


def varint(buf, i):
    value, shift = 0, 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, i
        shift += 7


def fields(buf):
    """Yields (field number, wire type, value) of one message; values of type 2 are bytes."""
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(buf, i)
        elif wire == 2:
            n, i = varint(buf, i)
            value, i = buf[i:i + n], i + n
        elif wire == 1:
            value, i = int.from_bytes(buf[i:i + 8], "little"), i + 8
        elif wire == 5:
            value, i = int.from_bytes(buf[i:i + 4], "little"), i + 4
        else:
            raise ValueError(f"wire type {wire} at byte {i}")
        yield number, wire, value


def scalars(wire, value):
    """A repeated scalar, packed or not."""
    if wire == 0:
        return [value]
    out, i = [], 0
    while i < len(value):
        v, i = varint(value, i)
        out.append(v)
    return out


def message(buf, repeated=()):
    """Field number -> list of values (scalars unpacked for the `repeated` numbers)."""
    out = {}
    for number, wire, value in fields(buf):
        out.setdefault(number, []).extend(scalars(wire, value) if number in repeated else [value])
    return out


def signed(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def check(data, expect):
    errors = []
    p = message(data)
    strings = [s.decode("utf-8", "replace") for s in p.get(6, [])]
    for i, s in enumerate(p.get(6, [])):
        try:
            s.decode("utf-8")  # the schema's strings: a strict reader refuses the profile otherwise
        except UnicodeDecodeError as e:
            errors.append(f"string_table[{i}] is not UTF-8: {e}")
    if not strings or strings[0] != "":
        errors.append('string_table[0] is not ""')

    def string(idx, what):
        if not 0 <= idx < len(strings):
            errors.append(f"{what}: string index {idx} out of range")
            return ""
        return strings[idx]

    def ids(messages, what):
        seen = set()
        for m in messages:
            i = m.get(1, [0])[0]
            if i == 0 or i in seen:
                errors.append(f"{what} id {i} is zero or repeated")
            seen.add(i)
        return seen

    sample_types = [message(b) for b in p.get(1, [])]
    for t in sample_types + [message(b) for b in p.get(11, [])]:
        string(t.get(1, [0])[0], "value type"), string(t.get(2, [0])[0], "value type unit")
    mappings = [message(b) for b in p.get(3, [])]
    locations = [message(b) for b in p.get(4, [])]
    functions = [message(b) for b in p.get(5, [])]
    mapping_ids, location_ids, function_ids = ids(mappings, "mapping"), ids(locations, "location"), ids(functions, "function")
    for m in mappings:
        string(m.get(5, [0])[0], "mapping filename"), string(m.get(6, [0])[0], "mapping build id")
    names = []
    for f in functions:
        names.append(string(f.get(2, [0])[0], "function name"))
        string(f.get(3, [0])[0], "function system name"), string(f.get(4, [0])[0], "function filename")
    for loc in locations:
        if loc.get(2, [0])[0] not in mapping_ids | {0}:
            errors.append(f"location {loc.get(1, [0])[0]} names a missing mapping")
        for line in (message(b) for b in loc.get(4, [])):
            if line.get(1, [0])[0] not in function_ids:
                errors.append(f"location {loc.get(1, [0])[0]} names a missing function")
    for n, s in enumerate(message(b, repeated=(1, 2)) for b in p.get(2, [])):
        if len(s.get(2, [])) != len(sample_types):
            errors.append(f"sample {n} has {len(s.get(2, []))} values for {len(sample_types)} sample types")
        if any(i not in location_ids for i in s.get(1, [])):
            errors.append(f"sample {n} names a missing location")
        for label in (message(b) for b in s.get(3, [])):
            string(label.get(1, [0])[0], "label key"), string(label.get(4, [0])[0], "label unit")
    if len(p.get(9, [])) > 1:
        errors.append("two time_nanos: two profiles in one file")
    for want in expect:
        if not any(want in name for name in names):
            errors.append(f"no function named like {want!r}")
    summary = (f"{len(p.get(2, []))} samples, {len(locations)} locations, {len(functions)} functions, "
               f"{len(mappings)} mappings; sample types "
               + ", ".join(f"{strings[t.get(1, [0])[0]]}/{strings[t.get(2, [0])[0]]}" for t in sample_types
                           if t.get(1, [0])[0] < len(strings) and t.get(2, [0])[0] < len(strings))
               + f"; period {signed(p.get(12, [0])[0])}")
    return errors, summary


# Below this many CPU samples a profile's shares are noise: a function with a tenth of the time
# gets a handful of samples, and runs of the same program disagree by tens of points.
THIN_SAMPLES = 300


def describe(data):
    """What a profile holds, for a person: its samples and distinct stacks (CPU: the samples;
    heap: the sampled stacks and the estimated bytes), its comments one a line, and for a thin CPU
    profile how to get more and what that costs."""
    p = message(data)
    strings = [s.decode("utf-8", "replace") for s in p.get(6, [])]
    types = [strings[message(b).get(1, [0])[0]] for b in p.get(1, [])]
    totals = [0] * len(types)
    samples = [message(b, repeated=(1, 2)) for b in p.get(2, [])]
    for s in samples:
        for i, v in enumerate(s.get(2, [])[:len(totals)]):
            totals[i] += signed(v)
    # Samples differ by their labels too (phase, mode, object size): a stack is its locations.
    stacks = len({tuple(s.get(1, [])) for s in samples})
    period = signed(p.get(12, [0])[0])
    comments = [strings[i] for i in p.get(13, []) if i < len(strings)]
    notes = []
    if types[:2] == ["samples", "cpu"]:
        line = (f"{totals[0]} samples over {stacks} distinct stacks, {period / 1e6:g} ms of CPU time each "
                f"({totals[1] / 1e9:.2f} s)")
        if totals[0] < THIN_SAMPLES:
            hz = round(1e9 / period) if period > 0 else 0
            more = ("CPUPROFILE_FREQUENCY=1000 for ten times the samples (1000 Hz cost 6-8 % more CPU time "
                    "where measured, docs/performance.md), and " if hz < 1000 else "")
            notes.append(f"thin profile: {totals[0]} samples, too few for its shares to mean much (a few hundred "
                         f"are needed). More: {more}-memprofile= for the whole run, ten times as long")
    elif types[:4] == ["alloc_objects", "alloc_space", "inuse_objects", "inuse_space"]:
        line = (f"{len(samples)} samples over {stacks} distinct stacks, one sample per {period // 1024} KiB on "
                f"average; estimated {totals[1] / 2**20:.1f} MiB allocated, {totals[3] / 2**20:.1f} MiB in use")
    else:
        line = f"{len(samples)} samples over {stacks} distinct stacks"
    return "\n    ".join([line] + comments + notes)


def go_pprof(path):
    """go tool pprof -top, with the writable home and cache go needs."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, GOCACHE=os.path.join(home, "gocache"))
        r = subprocess.run(["go", "tool", "pprof", "-top", path], env=env, cwd=home,
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("profile")
    parser.add_argument("--expect", action="append", default=[], help="a function name (substring) that must occur")
    parser.add_argument("--go", action="store_true", help="also read it with go tool pprof -top")
    parser.add_argument("--describe", action="store_true", help="only print what it holds (sample count), no checks")
    args = parser.parse_args()
    if args.describe:
        try:
            with open(args.profile, "rb") as f:
                print(describe(gzip.decompress(f.read())))
            return 0
        except (OSError, ValueError, IndexError, EOFError) as e:
            print(f"{args.profile}: cannot read: {e}", file=sys.stderr)
            return 1
    try:
        with open(args.profile, "rb") as f:
            data = gzip.decompress(f.read())
        errors, summary = check(data, args.expect)
    except (OSError, ValueError, IndexError, EOFError) as e:
        errors, summary = [f"cannot read: {e}"], ""
    if args.go and not errors:
        status, output = go_pprof(os.path.abspath(args.profile))
        if status != 0:
            errors.append("go tool pprof failed:\n" + output)
    for e in errors:
        print(f"{args.profile}: {e}", file=sys.stderr)
    if not errors:
        print(f"{args.profile}: ok: {summary}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
