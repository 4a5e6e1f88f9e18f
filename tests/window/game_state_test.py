#!/usr/bin/env python3
"""The game as the launcher follows it, in the real window (ctest runs this under xvfb-run).

The player is signed in and the client is installed. The sample client's stand-in game is told through the
launcher's environment how to play a client (VARNOK_STAND_IN_GAME): the first launcher starts one that runs
for a few seconds and exits normally; while it runs the play button shows the running state (screenshot
in artifacts/game/) and the page's writing calls are refused with their texts; that launcher is closed and
a second one, started while the client still runs, shows the running state too, then ready once the
client has ended, with no notification. A third launcher starts a client that crashes: the page offers the
file check in a notification (screenshot), the local service receives the crash report, and the offer runs
the check.

The local service runs on the development ports with a data folder of the test's own holding the build's
TLS chain and signing key.

Environment: VARNOK_LAUNCHER, VARNOK_DEVSERVICE_BIN, VARNOK_DEVSERVICE_DATA, VARNOK_ARTIFACTS.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request
from pathlib import Path

from window_support import (HTTP_PORT, HTTPS_PORT, TIMEOUT, ReportServer, launcher_environment, pixels, popen,
                            port_taken, register_player, run, serve_client, stop, temporary_folder, window_id)

LAUNCHER = os.environ["VARNOK_LAUNCHER"]
SERVICE_BIN = Path(os.environ["VARNOK_DEVSERVICE_BIN"])
SERVICE_DATA = Path(os.environ["VARNOK_DEVSERVICE_DATA"])
SHOTS = Path(os.environ["VARNOK_ARTIFACTS"]) / "game"
# The play button, in page coordinates.
PLAY = (750, 620, 220, 50)
# How long the first client runs: long enough for the page's refusals, the launcher's end and a second launcher
# that finds it still running, on a loaded machine and in the sanitized build.
RUN_SECONDS = 40
# What is left of its run for the second launcher to start and show it.
FIND_AGAIN_SECONDS = 20
CRASH_SECONDS = 2

# Runs in the page of a signed-in player after its own scripts: every change of what the player sees goes to the
# test. Once the game runs, the page's writing calls are tried once and their refusals reported.
PROBE = """
(() => {
  const el = (id) => document.getElementById(id);
  let last = '';
  let tried = false;
  const refusals = async () => {
    const calls = [['CheckClientUpdate'], ['DownloadClientFiles', []], ['ResetInstallOnceFiles'],
                   ['DownloadAndExtractArchive', 'https://localhost:8443/x.zip', '', 0], ['LaunchGame', TOKEN]];
    const out = [];
    for (const [op, ...args] of calls) {
      try {
        await window.launcher.app[op](...args);
        out.push([op, 'done']);
      } catch (err) {
        out.push([op, err.message]);
      }
    }
    fetch(`${HARNESS}/refusals`, { method: 'POST', body: JSON.stringify(out) }).catch(() => {});
  };
  setInterval(() => {
    const button = el('play-button');
    const note = el('custom-notification');
    const view = {
      status: el('update-status-text').textContent,
      image: button.style.backgroundImage,
      veiled: button.classList.contains('inactive'),
      clickable: button.style.pointerEvents !== 'none' && typeof button.onclick === 'function',
      note: note ? note.textContent : null,
      settingsNote: el('game-running-note').textContent,
      verifyWaits: el('btn-verify').classList.contains('waiting'),
    };
    if (TRY_REFUSALS && !tried && view.status === 'Игра запущена') {
      tried = true;
      refusals();
    }
    const text = JSON.stringify(view);
    if (text !== last) {
      last = text;
      fetch(`${HARNESS}/view`, { method: 'POST', body: text }).catch(() => {});
    }
  }, 100);
})();
"""


def green(rgb):
    r, g, b = rgb
    return g > 80 and g > 1.5 * r and g > 1.3 * b


class GameStateTest(unittest.TestCase):
    def test_running_closed_and_started_again_then_a_crash(self):
        taken = [port for port in (HTTPS_PORT, HTTP_PORT) if port_taken(port)]
        self.assertEqual(taken, [], "the development ports are taken; stop whatever listens there")
        if SHOTS.is_dir():
            shutil.rmtree(SHOTS)
        SHOTS.mkdir(parents=True)
        # Removed after the service and the launchers have stopped: they write into it until then.
        self.root = temporary_folder(self, "varnok-game-state-")
        self.game = self.root / "games" / "MTA Varnok"
        run(str(SERVICE_BIN / "varnok-sample-client"), "--out", str(self.game))
        serve_client(self, self.root, SERVICE_BIN, SERVICE_DATA, self.game)
        self.harness = ReportServer()
        self.addCleanup(self.harness.close)
        self.token = register_player("game_")
        self.addCleanup(self.end_stand_in)
        self.walk()

    def walk(self):
        # A client that runs for a while: the button shows it running and nothing writes into its folder.
        first = self.start_launcher(f"run:{RUN_SECONDS}", try_refusals=True)
        self.wait("the play button ready", lambda v: v["status"] == "Готов к запуску" and v["clickable"])
        window = window_id("MTA Varnok")
        left, top, width, height = PLAY
        run("xdotool", "mousemove", "--window", window, str(left + width // 2), str(top + height // 2))
        time.sleep(0.3)
        run("xdotool", "click", "1")
        started = time.monotonic()
        view = self.wait("the running game", lambda v: v["status"] == "Игра запущена")
        self.assertIn("btn-running.png", view["image"])
        self.assertFalse(view["clickable"], view)
        self.assertFalse(view["veiled"], "the running state is a state of its own, not a wait")
        self.assertTrue(view["verifyWaits"], view)
        self.assertEqual(view["settingsNote"], "Игра запущена: закройте её, чтобы проверить файлы")
        # The client writes its record as it starts, which may come a moment after the page says it runs.
        record = self.game / "launch-record.json"
        deadline = time.monotonic() + TIMEOUT
        while not record.is_file():
            self.assertLess(time.monotonic(), deadline, "the started client never wrote its launch record")
            time.sleep(0.2)
        shot = self.shot("running", window, self.green_button)
        self.assertTrue(self.green_button(shot), "the play button's green running picture")

        refusals = dict(self.harness_report("refusals"))
        print("refused while the game runs:\n" + "\n".join(f"  {op}: {text}" for op, text in refusals.items()),
              file=sys.stderr)
        self.assertEqual(refusals, {
            "CheckClientUpdate": "Игра запущена: закройте её, чтобы проверить файлы",
            "DownloadClientFiles": "Игра запущена: закройте её, чтобы скачать файлы",
            "ResetInstallOnceFiles": "Игра запущена: закройте её, чтобы переустановить файлы",
            "DownloadAndExtractArchive": "Игра запущена: закройте её, чтобы установить игру из архива",
            "LaunchGame": "Игра запущена: закройте её, чтобы запустить её снова",
        })

        # Closed and started again while the client runs: the new launcher finds it by its process.
        self.stop_launcher(first)
        self.assertLess(time.monotonic() - started, RUN_SECONDS - FIND_AGAIN_SECONDS,
                        "too slow to see the client still running")
        self.start_launcher(f"run:{RUN_SECONDS}")
        self.wait("the running game found again", lambda v: v["status"] == "Игра запущена" and "btn-running" in v["image"])
        self.shot("running-found-again", window_id("MTA Varnok"), self.green_button)
        view = self.wait("the play button ready after the game", lambda v: v["status"] == "Готов к запуску",
                         timeout=RUN_SECONDS + TIMEOUT)
        self.assertTrue(view["clickable"] and "btn-play.png" in view["image"], view)
        time.sleep(1)
        self.assertIsNone(self.harness_view()["note"], "a normal exit says nothing")
        self.assertEqual(self.crash_reports(), [])
        self.stop_launcher(self.launcher)

        # A client that crashes: the page offers the file check, the project gets the report.
        self.start_launcher(f"crash:{CRASH_SECONDS}")
        self.wait("the play button ready", lambda v: v["status"] == "Готов к запуску" and v["clickable"])
        window = window_id("MTA Varnok")
        run("xdotool", "mousemove", "--window", window, str(left + width // 2), str(top + height // 2))
        time.sleep(0.3)
        run("xdotool", "click", "1")
        self.wait("the running game", lambda v: v["status"] == "Игра запущена")
        view = self.wait("the crash's offer", lambda v: v["note"] == "Игра завершилась с ошибкой. Проверить файлы?")
        self.assertEqual(view["status"], "Готов к запуску")
        self.shot("crashed", window)
        reports = self.crash_reports()
        self.assertEqual(len(reports), 1, reports)
        self.assertEqual(reports[0]["message"], "Игра завершилась с ошибкой")
        self.assertRegex(reports[0]["details"], r"^код 11 \(SIGSEGV\), время работы [0-9]+ с$")
        # The offer runs the file check.
        run("xdotool", "mousemove", "--window", window, "500", str(700 - 80 - 20))
        time.sleep(0.3)
        run("xdotool", "click", "1")
        self.wait("the file check's answer", lambda v: v["note"] == "Все файлы в порядке.")

    def green_button(self, shot):
        left, top, width, height = PLAY
        return sum(green(rgb) for row in pixels(shot, left, top, width, height) for rgb in row) > 0.3 * width * height

    def crash_reports(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{HTTP_PORT}/admin/error-reports", timeout=30) as answer:
            bodies = [json.loads(r["body"]) for r in json.loads(answer.read())]
        return [b for b in bodies if b["context"] == "game_crash"]

    def start_launcher(self, play, try_refusals=False):
        """A launcher whose game client plays `play`; each one's page starts from the same storage."""
        home, appdata = self.root / "home", self.root / "appdata"
        (appdata / "Varnok").mkdir(parents=True, exist_ok=True)
        (appdata / "Varnok/launcher_config.json").write_text(json.dumps({"game_path": str(self.game)}))
        script = self.harness.signed_in_script(self.root / "probe.js", self.token,
                                               f"const TRY_REFUSALS = {json.dumps(try_refusals)};\n" + PROBE)
        env = launcher_environment(self.root, home, script, VARNOK_PROGRAM_DATA=str(self.root / "programdata"),
                                   VARNOK_SYSTEM_FOLDER=str(self.root / "system"),
                                   VARNOK_REGISTRY_FILE=str(self.root / "registry.json"),
                                   VARNOK_SYSTEM_STORE=str(self.root / "system-store" / "system.json"),
                                   VARNOK_STAND_IN_GAME=play)
        self.launcher_log = open(self.root / "launcher.out", "a")
        self.launcher = popen([LAUNCHER], env=env, stdout=self.launcher_log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_launcher, self.launcher)
        self.view = None
        return self.launcher

    def stop_launcher(self, launcher):
        stop(launcher)
        self.launcher_log.close()

    def end_stand_in(self):
        """A stand-in still running from this test's game folder when the test fails is ended with it."""
        program = str(self.game / "Multi Theft Auto.exe")
        for process in Path("/proc").iterdir():
            try:
                if process.name.isdigit() and os.readlink(process / "exe") == program:
                    os.kill(int(process.name), 9)
            except OSError:
                pass

    def output(self, name):
        return (self.root / name).read_text(errors="replace")[-6000:]

    def harness_report(self, name, timeout=TIMEOUT):
        """The next report named `name`, keeping the views that come before it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            kind, value = self.harness.reports.get(timeout=max(0.1, deadline - time.monotonic()))
            if kind == name:
                return value
            if kind == "view":
                self.view = value
        raise AssertionError(f"no {name} report")

    def harness_view(self):
        while not self.harness.reports.empty():
            kind, value = self.harness.reports.get()
            if kind == "view":
                self.view = value
        return self.view

    def wait(self, what, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.view is None or not predicate(self.view):
            if time.monotonic() > deadline:
                raise AssertionError(f"the page never showed {what}; last seen: "
                                     f"{json.dumps(self.view, ensure_ascii=False)}\nlauncher output:\n"
                                     + self.output("launcher.out") + "\nservice output:\n" + self.output("devservice.out"))
            try:
                kind, value = self.harness.reports.get(timeout=0.5)
            except Exception:
                continue
            if kind == "view":
                self.view = value
        return self.view

    def shot(self, name, window, drawn=None):
        """A screenshot of the window in artifacts/game/, taken again for up to 15 s until `drawn` holds."""
        path = SHOTS / f"{name}.png"
        deadline = time.monotonic() + 15
        run("import", "-window", window, str(path))
        while drawn and not drawn(path) and time.monotonic() < deadline:
            time.sleep(0.3)
            run("import", "-window", window, str(path))
        print(f"screenshot {path}", file=sys.stderr)
        return path


if __name__ == "__main__":
    unittest.main(verbosity=2)
