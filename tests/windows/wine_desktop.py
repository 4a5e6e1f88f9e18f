"""A Wine prefix on a display of its own, for the tests that show the launcher's windows."""

import os
import subprocess

TIMEOUT = 300  # a fresh Wine prefix is made on the first run


def windows_path(path):
    """The path as a Wine program sees it: Z: is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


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
    wine_quietly(env, "wineboot")
    wine_quietly(env, "winecfg", "-v", windows_version)
    return env
