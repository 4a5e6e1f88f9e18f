#!/usr/bin/env python3
"""varnok-launcher.exe under Wine, which has no WebView2 runtime: the launcher detects that before any window
opens and offers to install it; answering no ends it as a shell that cannot run does.

Environment: VARNOK_WINDOWS_BUILD (the Windows build folder). The screenshot of the offer is left in that
folder as runtime-offer.png.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

WINDOWS_BUILD = Path(os.environ["VARNOK_WINDOWS_BUILD"])
LAUNCHER = WINDOWS_BUILD / "varnok-launcher.exe"
DIALOG_TEXTS = WINDOWS_BUILD / "tests" / "dialog-texts.exe"
WITH_ENVIRONMENT = WINDOWS_BUILD / "tests" / "with-environment.exe"
TIMEOUT = 300  # a fresh Wine prefix is made on the first run
IDNO = 7
OFFER = ("Для работы лаунчера нужен компонент Microsoft Edge WebView2 Runtime, но он не установлен.\n\n"
         "Скачать и установить его сейчас? Понадобится подключение к интернету.")
REFUSED = "Microsoft Edge WebView2 Runtime не установлен: установка отклонена"


def windows_path(path):
    """The path as a Wine program sees it: Z: is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


@unittest.skipUnless(LAUNCHER.exists(), "varnok-launcher.exe is not built (no WebView2 SDK)")
class RuntimeOffer(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="varnok-offer-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as display:
            number = display.readline().strip()
        self.addCleanup(self.xvfb.wait)
        self.addCleanup(self.xvfb.terminate)
        self.env = dict(os.environ, DISPLAY=f":{number}", WINEPREFIX=str(WINDOWS_BUILD / "wineprefix-offer"),
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        # The prefix is made by the first program Wine runs in it, before the launcher and the helper race for it.
        self.dialog_texts()

    def dialog_texts(self, *press):
        found = subprocess.run(["wine", DIALOG_TEXTS, "MTA Varnok", *map(str, press)], env=self.env,
                               capture_output=True, timeout=TIMEOUT)
        return found.returncode, found.stdout.decode("utf-8").replace("\r\n", "\n")

    def test_no_ends_with_the_desktop_error_file(self):
        profile = self.work / "Профиль игрока"
        (profile / "Desktop").mkdir(parents=True)
        (profile / "AppData").mkdir()
        launcher = subprocess.Popen(
            ["wine", WITH_ENVIRONMENT, f"USERPROFILE={windows_path(profile)}",
             f"APPDATA={windows_path(profile / 'AppData')}", "--", windows_path(LAUNCHER)],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: launcher.poll() is None and launcher.kill())

        deadline = time.monotonic() + TIMEOUT
        while True:
            status, texts = self.dialog_texts()
            if status == 0:
                break
            self.assertIsNone(launcher.poll(), "the launcher ended without offering the runtime")
            self.assertLess(time.monotonic(), deadline, "no offer to install the runtime")
            time.sleep(0.5)
        time.sleep(1)  # drawn before the picture is taken
        subprocess.run(["import", "-display", self.env["DISPLAY"], "-window", "root",
                        WINDOWS_BUILD / "runtime-offer.png"], check=True, timeout=TIMEOUT)
        lines = texts.split("\n")
        self.assertEqual(lines[0], "MTA Varnok")
        self.assertIn(OFFER, texts)

        status, _ = self.dialog_texts(IDNO)
        self.assertEqual(status, 0, "the offer has no No button")
        out, err = launcher.communicate(timeout=TIMEOUT)
        self.assertEqual(launcher.returncode, 0)
        error_file = profile / "Desktop" / "launcher_error.log"
        self.assertEqual(error_file.read_text(encoding="utf-8"), f"Launcher error: {REFUSED}\n")
        log = err.decode("utf-8", "replace")
        self.assertIn("WebView2 Runtime не установлен", log)
        self.assertIn("Установка WebView2 Runtime отклонена", log)
        self.assertIn(f"Error: {REFUSED}", log)
        # Nothing of the page's web view was created.
        self.assertFalse((profile / "AppData" / "VarnokWebView").exists())


if __name__ == "__main__":
    unittest.main()
