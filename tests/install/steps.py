"""What the install tests share: each check printed as it is made, the
failures counted, and a program run with its output kept."""
import subprocess
import sys

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def finish():
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)
