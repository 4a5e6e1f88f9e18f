#!/usr/bin/env python3
"""Runs a Windows test program (googletest) under Wine: `wine_test_program.py PROGRAM [ARGS...]`.

A test program prints its first line as soon as it starts. A run that ends with an error and without a single
line never reached the program: Wine itself failed to start it (seen once, on a loaded machine, for a reason
its silenced messages did not show). That run is named, with its exit code, and the program started once more
with Wine's error messages on; a failure of the program itself is never run again."""

import os
import subprocess
import sys


def run(env):
    done = subprocess.run(["wine", *sys.argv[1:]], env=env, capture_output=True)
    sys.stdout.buffer.write(done.stdout)
    sys.stderr.buffer.write(done.stderr)
    sys.stdout.flush()
    sys.stderr.flush()
    return done


first = run(os.environ)
if first.returncode != 0 and not first.stdout.strip() and not first.stderr.strip():
    print(f"wine_test_program: Wine ended with {first.returncode} before the program printed anything; "
          "starting it once more, with Wine's errors shown", file=sys.stderr, flush=True)
    sys.exit(run(dict(os.environ, WINEDEBUG="-all,err+all")).returncode)
sys.exit(first.returncode)
