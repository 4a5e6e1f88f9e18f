"""A Wine prefix on a display of its own, for the tests that show the launcher's windows."""

import os
import subprocess
from pathlib import Path

TIMEOUT = 300  # a fresh Wine prefix is made on the first run


def windows_path(path):
    """The path as a Wine program sees it: Z: is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


def make_prefix(env):
    """Makes or updates the Wine prefix of `env` and waits until Wine's server and every program of the prefix
    have ended. wineboot's own exit status is not what tells: on a loaded machine it has ended with 1 after
    failing to start the 32-bit rundll32 (there is no 32-bit Wine here) although the prefix was made, so the
    prefix itself is checked, and its absence fails with what wineboot printed."""
    done = subprocess.run(["wine", "wineboot"], env=env, capture_output=True, timeout=TIMEOUT)
    subprocess.run(["wineserver", "-w"], env=env, timeout=TIMEOUT)
    prefix = Path(env["WINEPREFIX"])
    if not ((prefix / "system.reg").is_file() and (prefix / "drive_c" / "windows" / "system32").is_dir()):
        raise AssertionError(f"wineboot made no Wine prefix at {prefix} (exit {done.returncode}):\n"
                             f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")


def wine_quietly(env, *command):
    """Runs a Wine program to its end with its output thrown away; fails when it does."""
    subprocess.run(["wine", *map(str, command)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=TIMEOUT, check=True)


def wine_desktop(test, prefix, screen, windows_version="win10"):
    """Starts an Xvfb display of `screen` ("WIDTHxHEIGHT") and readies the Wine prefix `prefix` on it, reporting
    `windows_version` (Wine 8 makes new prefixes Windows 7). Returns the environment for Wine programs. The
    test's cleanups end Wine's server (which keeps the display it started with) and the display."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{screen}x24", "-nolisten", "tcp"],
                            pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as display:
        number = display.readline().strip()
    test.addCleanup(xvfb.wait)
    test.addCleanup(xvfb.terminate)
    env = dict(os.environ, DISPLAY=f":{number}", WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    test.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, timeout=TIMEOUT)
    # Wine's server and its services start with the first program run in the prefix and inherit its output:
    # started here on their own, so no pipe a test reads from stays open behind them (this also makes the
    # prefix, before the programs under test race for it).
    make_prefix(env)
    wine_quietly(env, "winecfg", "-v", windows_version)
    return env
