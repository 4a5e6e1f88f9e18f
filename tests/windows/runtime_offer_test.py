#!/usr/bin/env python3
"""varnok-launcher.exe under Wine, which has no WebView2 runtime: the launcher detects that before any window
opens and offers to install it; answering no ends it as a shell that cannot run does, and so does an installer
that Microsoft did not sign: it is downloaded on yes, refused and never run.

Environment: VARNOK_WINDOWS_BUILD (the Windows build folder). The screenshot of the offer is left in that
folder as runtime-offer.png.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from wine_desktop import TIMEOUT, windows_path, wine_desktop, wine_quietly

WINDOWS_BUILD = Path(os.environ["VARNOK_WINDOWS_BUILD"])
LAUNCHER = WINDOWS_BUILD / "varnok-launcher.exe"
DIALOG_TEXTS = WINDOWS_BUILD / "tests" / "dialog-texts.exe"
WITH_ENVIRONMENT = WINDOWS_BUILD / "tests" / "with-environment.exe"
IDOK, IDYES, IDNO = 1, 6, 7
OFFER = ("Для работы лаунчера нужен компонент Microsoft Edge WebView2 Runtime, но он не установлен.\n\n"
         "Скачать и установить его сейчас? Понадобится подключение к интернету.")
# Windows 7, 8 and 8.1 get no runtime the launcher can use: told so, with no offer.
NO_RUNTIME_FOR_THIS_WINDOWS = ("Для работы лаунчера нужен компонент Microsoft Edge WebView2 Runtime версии 110 или "
                               "новее, а для Windows 7, 8 и 8.1 таких версий нет.\n\nЧтобы играть, обновите Windows "
                               "до версии 10 или 11.")
REFUSED = "Microsoft Edge WebView2 Runtime не установлен: установка отклонена"
# WinVerifyTrust's answer for a file that carries no signature at all (TRUST_E_NOSIGNATURE).
UNSIGNED = ("Microsoft Edge WebView2 Runtime не установлен: установщик Microsoft Edge WebView2 Runtime не запущен: "
            "подпись не прошла проверку (0x800B0100)")


@unittest.skipUnless(LAUNCHER.exists(), "varnok-launcher.exe is not built (no WebView2 SDK)")
class RuntimeOffer(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="varnok-offer-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.env = wine_desktop(self, WINDOWS_BUILD / "wineprefix-offer", "1280x800")

    def dialog_texts(self, *press):
        found = subprocess.run(["wine", DIALOG_TEXTS, "MTA Varnok", *map(str, press)], env=self.env,
                               capture_output=True, timeout=TIMEOUT)
        return found.returncode, found.stdout.decode("utf-8").replace("\r\n", "\n")

    def start_launcher(self, profile, *environment):
        """Starts the launcher with its profile under `profile` and waits for the offer; returns the process and
        the offer's texts."""
        (profile / "Desktop").mkdir(parents=True)
        (profile / "AppData").mkdir()
        launcher = subprocess.Popen(
            ["wine", WITH_ENVIRONMENT, f"USERPROFILE={windows_path(profile)}",
             f"APPDATA={windows_path(profile / 'AppData')}", *environment, "--", windows_path(LAUNCHER)],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: launcher.poll() is None and launcher.kill())
        deadline = time.monotonic() + TIMEOUT
        while True:
            status, texts = self.dialog_texts()
            if status == 0:
                return launcher, texts
            self.assertIsNone(launcher.poll(), "the launcher ended without offering the runtime")
            self.assertLess(time.monotonic(), deadline, "no offer to install the runtime")
            time.sleep(0.5)

    def answer_and_wait(self, launcher, button, profile, reason):
        """Presses `button` in the offer; the launcher must end with status 0 and the desktop error file giving
        `reason`. Returns its log."""
        status, _ = self.dialog_texts(button)
        self.assertEqual(status, 0, "the offer has no such button")
        out, err = launcher.communicate(timeout=TIMEOUT)
        self.assertEqual(launcher.returncode, 0)
        error_file = profile / "Desktop" / "launcher_error.log"
        self.assertEqual(error_file.read_text(encoding="utf-8"), f"Launcher error: {reason}\n")
        log = err.decode("utf-8", "replace")
        self.assertIn("WebView2 Runtime не установлен", log)
        self.assertIn(f"Error: {reason}", log)
        # Nothing of the page's web view was created.
        self.assertFalse((profile / "AppData" / "VarnokWebView").exists())
        return log

    def test_no_ends_with_the_desktop_error_file(self):
        profile = self.work / "Профиль игрока"
        launcher, texts = self.start_launcher(profile)
        time.sleep(1)  # drawn before the picture is taken
        subprocess.run(["import", "-display", self.env["DISPLAY"], "-window", "root",
                        WINDOWS_BUILD / "runtime-offer.png"], check=True, timeout=TIMEOUT)
        lines = texts.split("\n")
        self.assertEqual(lines[0], "MTA Varnok")
        self.assertIn(OFFER, texts)
        log = self.answer_and_wait(launcher, IDNO, profile, REFUSED)
        self.assertIn("Установка WebView2 Runtime отклонена", log)

    def test_windows_7_is_told_plainly_and_offered_nothing(self):
        wine_quietly(self.env, "winecfg", "-v", "win7")
        profile = self.work / "Профиль игрока"
        launcher, texts = self.start_launcher(profile)
        self.assertIn(NO_RUNTIME_FOR_THIS_WINDOWS, texts)
        self.assertNotIn(OFFER, texts)
        self.answer_and_wait(launcher, IDOK, profile,
                             "Microsoft Edge WebView2 Runtime версии 110 или новее не выпускается для этой версии "
                             "Windows: нужна Windows 10 или 11")

    def test_yes_refuses_an_installer_without_microsofts_signature(self):
        """The installer is downloaded on yes, but one that Microsoft did not sign is never run: here the address
        serves a program that would leave a record beside itself if it ran."""
        served = self.work / "served"
        served.mkdir()
        shutil.copy(WINDOWS_BUILD / "tests" / "record-launch.exe", served / "setup.exe")
        # Unbuffered (-u): http.server prints the line with its port without flushing it, so a buffered child
        # would keep it back for as long as it runs.
        server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                   "--directory", served], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        self.addCleanup(server.stdout.close)
        port = re.search(r"port (\d+)", server.stdout.readline()).group(1)
        # Downloaded into a new folder of its own in the player's temporary folder (the bootstrapper runs as
        # the player, as the launcher does), removed afterwards.
        temp = self.work / "Временные файлы"
        temp.mkdir()

        profile = self.work / "Профиль игрока"
        launcher, _ = self.start_launcher(profile, f"TEMP={windows_path(temp)}", f"TMP={windows_path(temp)}",
                                          f"VARNOK_TEST_WEBVIEW2_SETUP_URL=http://127.0.0.1:{port}/setup.exe")
        log = self.answer_and_wait(launcher, IDYES, profile, UNSIGNED)
        self.assertRegex(log, r"Загрузка установщика WebView2 Runtime в " + re.escape(windows_path(temp)) +
                         r"\\job-[0-9a-f]{32}\\MicrosoftEdgeWebview2Setup\.exe")
        self.assertNotIn("Подпись установщика WebView2 Runtime проверена", log)
        self.assertEqual(list(temp.iterdir()), [], "the refused installer ran or was left behind")


if __name__ == "__main__":
    unittest.main()
