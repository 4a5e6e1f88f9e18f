#!/usr/bin/env python3
"""Runs a Windows program under Wine: `wine_test_program.py PROGRAM [ARGS...]`, or run_wine() from a test.

A test program prints its first line as soon as it starts, and varnok-ops.exe prints its answer or its error. A
run that ends with an error and without a single line never reached the program: Wine itself failed to start
it (seen on a loaded machine, for a reason its silenced messages did not show). That run is named, with its
exit code, and the program started once more with Wine's error messages on; a failure of the program itself is
never run again."""

import os
import subprocess
import sys
from pathlib import Path

from wine_desktop import make_prefix


def run_wine(command, env, **kwargs):
    """Runs `command` (a program and its arguments) under Wine with `env`; subprocess.run's other arguments
    pass through. Output is captured. A prefix not made yet is made first, on its own: a program that makes
    it by starting finds the shell's classes not all registered yet (seen: the desktop's ShellWindows was
    "class not registered" on the first run in a new prefix only)."""
    if "WINEPREFIX" in env and not (Path(env["WINEPREFIX"]) / "system.reg").is_file():
        make_prefix(env)
    done = subprocess.run(["wine", *map(str, command)], env=env, capture_output=True, **kwargs)
    if done.returncode != 0 and not done.stdout.strip() and not done.stderr.strip():
        print(f"wine_test_program: Wine ended with {done.returncode} before {command[0]} printed anything; "
              "starting it once more, with Wine's errors shown", file=sys.stderr, flush=True)
        done = subprocess.run(["wine", *map(str, command)], env=dict(env, WINEDEBUG="-all,err+all"),
                              capture_output=True, **kwargs)
    return done


if __name__ == "__main__":
    ran = run_wine(sys.argv[1:], os.environ)
    sys.stdout.buffer.write(ran.stdout)
    sys.stderr.buffer.write(ran.stderr)
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(ran.returncode)
