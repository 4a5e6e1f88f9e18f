#!/usr/bin/env python3
"""What the real window does with a browser's keys and menu, with the page's top strip and with a second start
(ctest runs this under xvfb-run).

- F5 and Ctrl+R leave the page as it is: it is loaded once; a right click on the page opens no menu (the default
  one offers "Reload"), while one in an input field still offers copy and paste.
- Dragging the top strip moves the window; dragging below it does not.
- A second start with the same data folder ends at once, with status 0, and brings the first window to the front.

Environment: VARNOK_LAUNCHER (the executable).
"""

import os
import re
import subprocess
import time
import unittest

from window_support import TIMEOUT, ReportServer, launcher_environment, popen, run, stop, temporary_folder, window_id

LAUNCHER = os.environ["VARNOK_LAUNCHER"]
# Runs after the page's own scripts on every load of the document: tells the harness it loaded.
PROBE = """
fetch(`${HARNESS}/loaded`, { method: 'POST', body: JSON.stringify({ at: performance.timeOrigin }) });
"""
# A point on the page's top strip, one below it, and one in the sign-in dialog's login field (the first start
# shows the registration dialog), in page coordinates.
STRIP = (500, 30)
BELOW_STRIP = (500, 200)
INPUT_FIELD = (470, 285)


class ChromeTest(unittest.TestCase):
    def setUp(self):
        self.root = temporary_folder(self, "varnok-chrome-")
        self.home = self.root / "home"
        self.home.mkdir()
        self.harness = ReportServer()
        self.addCleanup(self.harness.close)
        self.env = launcher_environment(self.root, self.home, self.harness.script(self.root / "probe.js", PROBE))
        self.launcher = self.start()
        self.window = window_id("MTA Varnok")
        self.assertEqual(self.harness.reports.get(timeout=TIMEOUT)[0], "loaded")

    def start(self):
        output = open(self.root / f"launcher-{time.monotonic_ns()}.out", "w")
        self.addCleanup(output.close)
        process = popen([LAUNCHER], env=self.env, cwd=self.root, stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(stop, process)
        return process

    def popups(self):
        """The launcher's visible windows other than its main one (a context menu is one)."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.launcher.pid)],
                               capture_output=True, text=True)
        return set(found.stdout.split()) - {self.window}

    def position(self):
        geometry = run("xdotool", "getwindowgeometry", self.window)
        return tuple(int(n) for n in re.search(r"Position: (-?\d+),(-?\d+)", geometry).groups())

    def click(self, point, button):
        run("xdotool", "mousemove", "--window", self.window, str(point[0]), str(point[1]), "click", str(button))

    def test_browser_keys_and_the_context_menu_do_not_reload_the_page(self):
        run("xdotool", "mousemove", "--window", self.window, *map(str, BELOW_STRIP))
        run("xdotool", "key", "--window", self.window, "F5")
        run("xdotool", "key", "--window", self.window, "ctrl+r")
        self.click(BELOW_STRIP, 3)
        time.sleep(2)
        self.assertEqual(self.popups(), set(), "a context menu opened over the page")
        run("xdotool", "key", "Escape")
        self.click(INPUT_FIELD, 3)
        deadline = time.monotonic() + 10
        while not self.popups():
            self.assertLess(time.monotonic(), deadline, "no context menu in the input field")
            time.sleep(0.2)
        run("xdotool", "key", "Escape")
        time.sleep(1)
        self.assertTrue(self.harness.reports.empty(), "the page loaded again")
        self.assertIsNone(self.launcher.poll())

    def test_dragging_the_top_strip_moves_the_window(self):
        def drag(start, by):
            run("xdotool", "mousemove", "--window", self.window, str(start[0]), str(start[1]), "mousedown", "1")
            time.sleep(0.5)  # the page tells the shell, which then takes the pointer
            for step in range(1, 11):
                run("xdotool", "mousemove_relative", "--", str(by[0] // 10), str(by[1] // 10))
                time.sleep(0.05)
            run("xdotool", "mouseup", "1")
            time.sleep(0.5)

        before = self.position()
        drag(BELOW_STRIP, (100, 50))
        self.assertEqual(self.position(), before, "dragging below the strip moved the window")
        drag(STRIP, (100, 50))
        # The window follows the pointer's motion as the shell gets it: on a busy machine that may come after the
        # button is let go.
        moved, deadline = (before[0] + 100, before[1] + 50), time.monotonic() + 10
        while self.position() != moved and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.position(), moved)

    def test_a_second_start_ends_and_brings_the_first_forward(self):
        cover = popen(["xmessage", "-center", "in front of the launcher"])
        self.addCleanup(stop, cover)
        cover_window = None
        deadline = time.monotonic() + TIMEOUT
        while not cover_window:
            self.assertLess(time.monotonic(), deadline, "the covering window never showed")
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Xmessage"],
                                   capture_output=True, text=True)
            cover_window = found.stdout.split()[0] if found.stdout.split() else None
            time.sleep(0.2)
        run("xdotool", "windowfocus", "--sync", cover_window)

        second = subprocess.run([LAUNCHER], env=self.env, cwd=self.root, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("Лаунчер уже запущен: его окно выведено на передний план", second.stderr)
        self.assertFalse((self.home / "Desktop" / "launcher_error.log").exists())
        deadline = time.monotonic() + 10
        while run("xdotool", "getwindowfocus").strip() != self.window:
            self.assertLess(time.monotonic(), deadline, "the first window did not come to the front")
            time.sleep(0.2)
        self.assertIsNone(self.launcher.poll(), "the first launcher ended")
        self.assertTrue(self.harness.reports.empty(), "the second start loaded a page")


if __name__ == "__main__":
    unittest.main()
