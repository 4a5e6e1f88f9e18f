#!/usr/bin/env python3
"""The real launcher window on an X display (ctest runs this under xvfb-run).

Environment: VARNOK_LAUNCHER (the executable), VARNOK_PAGE_DIR (the page tree it embeds),
VARNOK_ARTIFACTS (where the screenshot goes). The launcher runs with HOME and APPDATA in a temporary
folder and with probe.js as its test script; the probe reports to a small HTTP server here.
"""

import json
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from window_support import (FOLDER_DIALOG, TIMEOUT, ReportServer, folder_dialog_starts_in_working_directory,
                            launcher_environment, popen, press_in_folder_dialog, run, window_id)

HERE = Path(__file__).resolve().parent
LAUNCHER = os.environ["VARNOK_LAUNCHER"]
PAGE_DIR = Path(os.environ["VARNOK_PAGE_DIR"])
ARTIFACTS = Path(os.environ["VARNOK_ARTIFACTS"])
PAGE_ORIGIN = "varnok://app"


class Harness(ReportServer):
    """Takes the probe's reports and tells it when to quit. Answers with CORS for the page's origin only."""

    def __init__(self):
        super().__init__(origin=PAGE_ORIGIN)

    def next_report(self, name):
        got, value = self.reports.get(timeout=TIMEOUT)
        assert got == f"report/{name}", (got, value)
        assert "probeError" not in value, value["probeError"]
        return value


class Session:
    """One home folder shared by successive runs of the launcher, with a recording system URL handler."""

    def __init__(self, root):
        self.root = Path(root)
        self.home = self.root / "home"
        self.opened_file = self.root / "opened-urls.txt"
        apps = self.home / ".local/share/applications"
        apps.mkdir(parents=True)
        recorder = self.root / "record-url"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        recorder.chmod(0o755)
        handled = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory")
        (apps / "varnok-test-handler.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={recorder} %u\nMimeType={';'.join(handled)};\n")
        (self.home / ".config").mkdir()
        (self.home / ".config/mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{kind}=varnok-test-handler.desktop\n" for kind in handled))
        folder_dialog_starts_in_working_directory(self.home)
        self.appdata = self.root / "appdata"
        self.harness = Harness()

    def start(self, run_name, nonce="", cwd=None):
        script = self.harness.script(self.root / f"probe-{run_name}.js",
                                     f"const RUN = {json.dumps(run_name)};\nconst NONCE = {json.dumps(nonce)};\n"
                                     + (HERE / "probe.js").read_text())
        env = launcher_environment(self.root, self.home, script, GSETTINGS_BACKEND="keyfile")
        self.harness.command = "wait"
        self.output = open(self.root / f"launcher-{run_name}.out", "w")
        return popen([LAUNCHER], env=env, cwd=cwd or self.root, stdout=self.output,
                                stderr=subprocess.STDOUT)

    def opened(self, count):
        """What the system handler was asked to open, once `count` requests have arrived (or after 10 s)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.opened_file.exists() and len(self.opened_file.read_text().splitlines()) >= count:
                break
            time.sleep(0.2)
        return self.opened_file.read_text().splitlines() if self.opened_file.exists() else []

    def quit(self, process):
        """Tells the probe to quit the launcher; returns its exit status. A launcher that doesn't end is
        killed, and its output shown."""
        self.harness.command = "quit"
        try:
            return process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        finally:
            self.output.close()
            if process.returncode != 0:
                print(Path(self.output.name).read_text(errors="replace"), file=sys.stderr)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.session = Session(cls.tmp.name)
        cls.nonce = secrets.token_hex(8)

        process = cls.session.start("first", cls.nonce)
        try:
            cls.facts = cls.session.harness.next_report("first")
            cls.window = window_id("MTA Varnok")
            cls.info = run("xwininfo", "-id", cls.window)
            cls.root_info = run("xwininfo", "-root")
            cls.props = run("xprop", "-id", cls.window, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS")
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            run("import", "-window", "root", str(ARTIFACTS / "window.png"))
        finally:
            cls.first_status = cls.session.quit(process)

        process = cls.session.start("second", cls.nonce)
        try:
            cls.second = cls.session.harness.next_report("second")
        finally:
            cls.second_status = cls.session.quit(process)

    @classmethod
    def tearDownClass(cls):
        cls.session.harness.close()
        cls.tmp.cleanup()

    def geometry(self, text, name):
        return int(re.search(rf"{name}:\s+(-?\d+)", text).group(1))

    def test_window_is_1000_by_700_centred_without_frame_and_fixed_in_size(self):
        width, height = self.geometry(self.info, "Width"), self.geometry(self.info, "Height")
        self.assertEqual((width, height), (1000, 700))
        screen = self.geometry(self.root_info, "Width"), self.geometry(self.root_info, "Height")
        left, top = self.geometry(self.info, "Absolute upper-left X"), self.geometry(self.info, "Absolute upper-left Y")
        self.assertEqual((left, top), ((screen[0] - 1000) // 2, (screen[1] - 700) // 2))
        # Motif hints: flags, functions, decorations, ... with the decorations flag set and no decorations.
        hints = [int(v, 16) for v in re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", self.props).group(1).split(", ")]
        self.assertTrue(hints[0] & 0x2, self.props)
        self.assertEqual(hints[2], 0, self.props)
        self.assertIn("program specified minimum size: 1000 by 700", self.props)
        self.assertIn("program specified maximum size: 1000 by 700", self.props)

    def test_page_calls_bound_operations(self):
        self.assertEqual(self.facts["greet"], {"resolved": "Hello Мир, It's show time!"})
        self.assertEqual(self.facts["concurrent"], [f"Hello {n}, It's show time!" for n in "abcde"])

    def test_rejection_is_an_error_with_the_operation_text(self):
        self.assertEqual(self.facts["rejection"], {"isError": True, "message": "папка игры не выбрана",
                                                   "text": "Error: папка игры не выбрана"})

    def test_event_from_a_back_end_thread_reaches_every_listener(self):
        payload = {"loaded": 1048576, "speed": 2.5, "total": 9007199254740991}
        self.assertEqual(self.facts["events"], [[1, payload], [2, payload]])

    def test_page_tree_is_served_from_the_fixed_origin(self):
        self.assertEqual(self.facts["location"], PAGE_ORIGIN + "/")
        self.assertEqual(self.facts["index"], (PAGE_DIR / "index.html").read_text(encoding="utf-8"))
        files = self.facts["files"]
        for path, mime in [("/", "text/html"), ("/index.html", "text/html"), ("/src/js/game.js", "text/javascript"),
                           ("/src/css/loader.css", "text/css"), ("/src/assets/fonts/OFL.txt", "text/plain")]:
            disk = PAGE_DIR / ("index.html" if path == "/" else path.lstrip("/"))
            self.assertEqual(files[path], {"status": 200, "type": mime, "length": disk.stat().st_size}, path)
        self.assertEqual(files["/no/such/file.js"]["status"], 404)
        # The probe's reports are cross-origin requests to 127.0.0.1, answered with CORS for the page.
        self.assertEqual(self.session.harness.origins, {PAGE_ORIGIN})

    def test_leaving_the_page_goes_to_the_system_handler_or_nowhere(self):
        self.assertEqual(self.facts["afterNavigation"], {"location": PAGE_ORIGIN + "/", "marker": self.nonce})
        self.assertEqual(sorted(self.session.opened(2)),
                         ["https://example.invalid/from-navigation", "mailto:support@example.invalid"])

    def test_local_storage_survives_a_restart(self):
        self.assertEqual(self.second["stored"], self.nonce)

    def test_download_threads_chosen_in_the_settings_panel_survive_a_restart(self):
        self.assertEqual(self.facts["threadsLit"], ["3"])
        self.assertEqual((self.session.appdata / "Varnok/launcher_config.json").read_text(),
                         '{"download_threads":"3"}')
        self.assertEqual(self.second["threadsLit"], ["3"])

    def test_quit_ends_the_process_with_status_0_and_startup_opened_the_log(self):
        self.assertEqual((self.first_status, self.second_status), (0, 0))
        self.assertTrue((self.session.appdata / "Varnok" / "launcher.log").is_file())


class FolderPickerTest(unittest.TestCase):
    def test_game_folder_is_chosen_in_the_folder_dialog_saved_and_shown(self):
        with tempfile.TemporaryDirectory() as tmp:
            session = Session(tmp)
            folder = Path(tmp) / "Игры & <моды>"
            folder.mkdir()
            process = session.start("picker", cwd=folder)
            try:
                self.press_in_dialog(session, "alt+o")  # Open: the dialog's current folder
                picked = session.harness.next_report("picked")
                self.press_in_dialog(session, "Escape")
                cancelled = session.harness.next_report("cancelled")
            finally:
                status = session.quit(process)
                session.harness.close()
            self.assertEqual(picked, {"resolved": str(folder)})
            self.assertEqual(cancelled, {"cancelled": {"resolved": ""}, "kept": {"resolved": str(folder)},
                                         "opened": {"resolvedWithoutValue": True}})
            self.assertEqual(session.opened(1), [str(folder)])  # the file manager gets the folder as it is
            self.assertEqual((session.appdata / "Varnok/launcher_config.json").read_bytes(),
                             b'{"game_path":"' + str(Path(tmp)).encode() +
                             '/Игры \\u0026 \\u003cмоды\\u003e"}'.encode())
            self.assertEqual(status, 0)

    def press_in_dialog(self, session, key):
        try:
            dialog = window_id(FOLDER_DIALOG)
        except AssertionError as missing:  # the page's call may have failed instead: say what it reported
            raise AssertionError(f"{missing}; the probe reported {list(session.harness.reports.queue)}") from None
        press_in_folder_dialog(key, dialog)


class PageProcessCrashTest(unittest.TestCase):
    def test_a_crashed_page_process_ends_the_launcher_with_the_error_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            session = Session(tmp)
            (session.home / "Desktop").mkdir()
            process = session.start("idle")
            try:
                session.harness.next_report("idle")
                page_process = run("pgrep", "-P", str(process.pid), "-f", "WebKitWebProcess").split()
                self.assertEqual(len(page_process), 1)
                os.kill(int(page_process[0]), signal.SIGKILL)
            finally:
                status = session.quit(process)
                session.harness.close()
            self.assertEqual(status, 0)
            text = "процесс веб-страницы аварийно завершился"
            self.assertEqual((session.home / "Desktop/launcher_error.log").read_text(), f"Launcher error: {text}\n")
            self.assertIn(f"Error: {text}\n", Path(session.output.name).read_text())


class NoDisplayTest(unittest.TestCase):
    def run_without_display(self, home):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "USERPROFILE")}
        env.update(HOME=home, APPDATA=str(Path(home) / "appdata"))
        return subprocess.run([LAUNCHER], env=env, capture_output=True, text=True, timeout=TIMEOUT)

    def test_shell_failure_leaves_one_line_on_the_desktop_and_exits_0(self):
        with tempfile.TemporaryDirectory() as home:
            desktop = Path(home) / "Desktop"
            desktop.mkdir()
            error_file = desktop / "launcher_error.log"
            error_file.write_text("an older error\nwith two lines\n")
            result = self.run_without_display(home)
            self.assertEqual(result.returncode, 0)
            line = re.fullmatch(r"Launcher error: (.+)\n", error_file.read_text())
            self.assertIsNotNone(line, error_file.read_text())
            self.assertIn(f"Error: {line.group(1)}\n", result.stderr)

    def test_without_a_desktop_folder_only_standard_error_tells(self):
        with tempfile.TemporaryDirectory() as home:
            result = self.run_without_display(home)
            self.assertEqual(result.returncode, 0)
            self.assertRegex(result.stderr, r"(?m)^Error: .+$")
            self.assertFalse((Path(home) / "Desktop").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
