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


def start_display(screen, add_cleanup):
    """Starts an Xvfb display of `screen` ("WIDTHxHEIGHT") and returns its DISPLAY value; `add_cleanup` (a test's
    or a test class's) gets what ends it.

    It never resets. Xvfb resets when its last client leaves, and a reset opens its listening socket anew when
    the socket's file is gone, which here it often is: every test's display is display 0 in a network namespace
    of its own, they all share the file /tmp/.X11-unix/X0, and each removes it when it ends. The old socket's
    number stays in Xvfb's poll list unpolled, and the client that next gets that number is never served (seen
    with other runs on the machine: a new Wine session's Explorer or xdotool waited in XOpenDisplay for minutes,
    so that Wine session never ended and every wait on it timed out)."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{screen}x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    add_cleanup(xvfb.wait)
    add_cleanup(xvfb.terminate)
    with os.fdopen(read) as display:
        return ":" + display.readline().strip()


def wine_desktop(test, prefix, screen, windows_version="win10"):
    """Starts an Xvfb display of `screen` ("WIDTHxHEIGHT") and readies the Wine prefix `prefix` on it, reporting
    `windows_version` (Wine 8 makes new prefixes Windows 7). Returns the environment for Wine programs. The
    test's cleanups end Wine's server (which keeps the display it started with) and the display."""
    env = dict(os.environ, DISPLAY=start_display(screen, test.addCleanup), WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    test.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, timeout=TIMEOUT)
    # Wine's server and its services start with the first program run in the prefix and inherit its output:
    # started here on their own, so no pipe a test reads from stays open behind them (this also makes the
    # prefix, before the programs under test race for it).
    make_prefix(env)
    wine_quietly(env, "winecfg", "-v", windows_version)
    return env
