#!/usr/bin/env python3
"""Checks the profiles in go tool pprof's web view the way a user reaches it: runs the benchmark,
starts `go tool pprof -http=127.0.0.1:PORT -no_browser` on each profile with the executable where
the build put it, fetches the graph and the source view of FindLoops, and checks that the graph
names the loop finder and that the source view lists havlak/havlak.cc's lines of FindLoops with
their samples. Every wait has a timeout: a server that does not answer is a failure, not a hang.
Usage: check_web_view.py PATH/TO/loopbench"""
import html
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from checks import Checks

exe = os.path.abspath(sys.argv[1])
source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "havlak", "havlak.cc")
check = Checks("loopbench-web-")
work, env, failures = check.work, check.env, check.failures


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url, timeout):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def text_of(page):
    """The page's text, one line per source line: tags and scripts out, entities decoded."""
    page = re.sub(r"<(script|style)\b.*?</\1>", "", page, flags=re.S)
    return html.unescape(re.sub(r"<[^>]*>", "", page))


def find_loops_lines():
    """FindLoops' lines in the source: number -> text, from its signature to its closing brace."""
    with open(source) as f:
        lines = f.read().splitlines()
    first = next(n for n, line in enumerate(lines, 1) if line.startswith("bool FindLoops("))
    last = next(n for n, line in enumerate(lines, 1) if n > first and line == "}")
    return {n: lines[n - 1].strip() for n in range(first, last + 1)}


class Server:
    """go tool pprof's web server on one profile, stopped on the way out whatever happens."""

    def __init__(self, profile, startup=120):
        self.port = free_port()
        self.log = open(os.path.join(work, f"pprof-{self.port}.log"), "w+")
        self.process = subprocess.Popen(
            ["go", "tool", "pprof", f"-http=127.0.0.1:{self.port}", "-no_browser", profile], cwd=work, env=env,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + startup
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.2)
        self.log.seek(0)
        raise RuntimeError(f"pprof's web server did not answer on port {self.port}: {self.log.read()}")

    def get(self, path, timeout=120):
        return fetch(f"http://127.0.0.1:{self.port}{path}", timeout)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.log.close()


def check_source_view(server, label, query=""):
    status, page = server.get("/ui/source?f=FindLoops" + query)
    check(status == 200, f"{label}: the source view answers ({status})")
    text = text_of(page)
    check("havlak/havlak.cc" in text, f"{label}: the source view names havlak/havlak.cc")
    # Each listed source line: its number, flat and cumulative values ("." for none), its text.
    listed = {}
    for m in re.finditer(r"^[ \t]*(\d+)[ \t]+(\S+)[ \t]+(\S+)[ \t]+(.*?)[ \t]*$", text, re.M):
        listed.setdefault(int(m.group(1)), (m.group(3), m.group(4)))
    body = find_loops_lines()
    shown = [n for n, line in body.items() if n in listed and listed[n][1].startswith(line)]
    check(len(shown) == len(body), f"{label}: FindLoops' lines {min(body)}-{max(body)} listed with their text "
                                   f"({len(shown)} of {len(body)})")
    with_samples = [n for n in body if n in listed and listed[n][0] != "."]
    check(len(with_samples) > 0, f"{label}: some of FindLoops' lines carry samples ({with_samples})")


def main():
    try:
        cpu_dir, heap_dir = os.path.join(work, "cpu"), os.path.join(work, "heap")
        os.mkdir(cpu_dir)
        os.mkdir(heap_dir)
        # The whole run for the CPU profile: the loop finder's fifty further runs give it samples at
        # any machine's speed.
        subprocess.run([exe, "-memprofile="], cwd=cpu_dir, env=env, check=True, capture_output=True, timeout=600)
        subprocess.run([exe], cwd=heap_dir, env=env, check=True, capture_output=True, timeout=600)
        check(os.path.exists(exe), f"the executable is where the build put it ({exe})")

        server = Server(os.path.join(cpu_dir, "cpu.pprof"))
        try:
            status, page = server.get("/ui/")
            check(status == 200 and "<svg" in page, f"CPU profile: the graph view draws a graph ({status})")
            check("FindHavlakLoops" in text_of(page), "CPU profile: the graph names FindHavlakLoops")
            check_source_view(server, "CPU profile")
        finally:
            server.stop()
        server = Server(os.path.join(heap_dir, "mem.prof"))
        try:
            check_source_view(server, "heap profile, alloc_space", "&si=alloc_space")
        finally:
            server.stop()
    except (subprocess.SubprocessError, RuntimeError, OSError) as e:
        check(False, f"the web view could be checked: {e}")
    if failures:
        print(f"{len(failures)} web view check(s) failed; files kept in {work}", file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)
    print("web view: all checks passed")


main()
