#!/usr/bin/env python3
"""varnok-launcher.exe's window under Wine and Xvfb, on a display scaled to 150 % (144 DPI in the test's own
prefix). Wine has no WebView2 runtime: the test build opens the window without its web view
(VARNOK_TEST_NO_WEB_VIEW=1), which is what decides its size, and the runtime offer stands in for a launcher
that has not opened its window yet.

- The window's client area is the page's 1000 x 700 in the display's pixels: 1500 x 1050.
- WM_DPICHANGED (moving to a monitor of another scale) resizes it to the rectangle the system suggests.
- A second start while the first runs ends, with status 0 and no error file, and brings the first one (its
  window, or its runtime offer) to the front.

Every Wine program here writes into files, never into a pipe: the first program that needs Wine's desktop
starts its explorer.exe, which inherits that program's output and lives on, so a pipe would never end.

Environment: VARNOK_WINDOWS_BUILD (the Windows build folder).
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from wine_desktop import TIMEOUT, windows_path, wine_desktop, wine_quietly

WINDOWS_BUILD = Path(os.environ["VARNOK_WINDOWS_BUILD"])
LAUNCHER = WINDOWS_BUILD / "varnok-launcher.exe"
PROBE = WINDOWS_BUILD / "tests" / "window-probe.exe"
WITH_ENVIRONMENT = WINDOWS_BUILD / "tests" / "with-environment.exe"
DIALOG_TEXTS = WINDOWS_BUILD / "tests" / "dialog-texts.exe"
IDNO = 7


@unittest.skipUnless(LAUNCHER.exists(), "varnok-launcher.exe is not built (no WebView2 SDK)")
class ScaledWindow(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="varnok-window-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.env = wine_desktop(self, WINDOWS_BUILD / "wineprefix-window", "1920x1200")
        # The display's scale: 144 DPI is 150 %.
        wine_quietly(self.env, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                     "/d", "144", "/f")
        self.profile = self.work / "Профиль игрока"
        (self.profile / "Desktop").mkdir(parents=True)
        (self.profile / "AppData").mkdir()
        (self.profile / "Local").mkdir()

    def start_launcher(self, with_web_view=False):
        environment = [f"USERPROFILE={windows_path(self.profile)}",
                       f"APPDATA={windows_path(self.profile / 'AppData')}",
                       f"LOCALAPPDATA={windows_path(self.profile / 'Local')}"]
        if not with_web_view:
            environment.append("VARNOK_TEST_NO_WEB_VIEW=1")
        log = self.work / f"launcher-{time.monotonic_ns()}.log"
        with open(log, "wb") as output:
            launcher = subprocess.Popen(["wine", WITH_ENVIRONMENT, *environment, "--", windows_path(LAUNCHER)],
                                        env=self.env, stdout=subprocess.DEVNULL, stderr=output)
        launcher.log = log
        self.addCleanup(self.stop, launcher)
        return launcher

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait()

    def probe(self, what, *command):
        with tempfile.TemporaryFile() as output:
            status = subprocess.run(["wine", PROBE, what, *map(str, command)], env=self.env, stdout=output,
                                    stderr=subprocess.DEVNULL, timeout=TIMEOUT).returncode
            output.seek(0)
            return status, output.read().decode().strip()

    def wait_for(self, what, launcher):
        deadline = time.monotonic() + TIMEOUT
        while self.probe(what, "state")[0] != 0:
            self.assertIsNone(launcher.poll(), f"the launcher ended without its {what}: "
                                               + launcher.log.read_text("utf-8", "replace"))
            self.assertLess(time.monotonic(), deadline, f"no {what} appeared")
            time.sleep(0.5)

    def client(self):
        status, text = self.probe("window", "client")
        self.assertEqual(status, 0)
        return tuple(int(n) for n in text.split())

    def second_start_brings_forward(self, what):
        """Minimises `what` of the running launcher, starts another one and checks that it ends at once and
        that `what` is back in front."""
        self.probe(what, "minimise")
        # (Wine keeps a minimised window the foreground one, so being restored is what shows the second start's
        # work here.)
        self.assertTrue(self.probe(what, "state")[1].startswith("minimised=1"))
        second = self.start_launcher()
        second.wait(timeout=60)
        log = second.log.read_text("utf-8", "replace")
        self.assertEqual(second.returncode, 0, log)
        self.assertIn("Лаунчер уже запущен: его окно выведено на передний план", log)
        self.assertFalse((self.profile / "Desktop" / "launcher_error.log").exists())
        self.assertEqual(self.probe(what, "state"), (0, "minimised=0 foreground=1"))

    def test_the_page_keeps_its_size_at_150_percent_and_follows_a_dpi_change(self):
        launcher = self.start_launcher()
        self.wait_for("window", launcher)
        left, top, width, height = self.client()
        self.assertEqual((width, height), (1500, 1050))
        # Centred on the 1920 x 1200 screen.
        self.assertEqual((left, top), ((1920 - 1500) // 2, (1200 - 1050) // 2))

        # Moved to a monitor at 100 %: the system suggests a rectangle of 1000 x 700 there.
        status, _ = self.probe("window", "dpichanged", 96, 40, 30, 1040, 730)
        self.assertEqual(status, 0)
        self.assertEqual(self.client(), (40, 30, 1000, 700))
        self.assertIsNone(launcher.poll())

    def test_a_second_start_brings_the_first_window_forward(self):
        first = self.start_launcher()
        self.wait_for("window", first)
        self.second_start_brings_forward("window")
        self.assertIsNone(first.poll(), "the first launcher ended")

    def test_a_second_start_brings_the_runtime_offer_forward(self):
        """Before its window opens, the first launcher shows the runtime offer: that comes to the front."""
        first = self.start_launcher(with_web_view=True)
        self.wait_for("dialog", first)
        self.second_start_brings_forward("dialog")
        wine_quietly(self.env, DIALOG_TEXTS, "MTA Varnok", IDNO)
        first.wait(timeout=TIMEOUT)
        self.assertEqual(first.returncode, 0)


if __name__ == "__main__":
    unittest.main()
