"""What the scripts that check profiles share: a scratch directory, with the home and build cache
go needs, and the ok/FAIL lines, whose failures they collect."""
import os
import tempfile


class Checks:
    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ, HOME=self.work, GOCACHE=os.path.join(self.work, "gocache"),
                        GOPATH=os.path.join(self.work, "go"))
        self.failures = []

    def __call__(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what)
        if not cond:
            self.failures.append(what)
