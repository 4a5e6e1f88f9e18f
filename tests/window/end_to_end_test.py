#!/usr/bin/env python3
"""From a first start to the game, in the real window with the real back end (ctest runs this under xvfb-run).

The local service runs where the development launcher looks for it (https://localhost:8443 for the back
end, http://127.0.0.1:8080 for the page), on the data folder whose keys the build baked into the launcher.
The player signs up with a fresh login, chooses an empty game folder in the folder dialog, sees the client
install with the progress bar moving, presses the play button once it is ready, and the stand-in game
records its start. Every step leaves a screenshot in artifacts/e2e/.

The archive's download is slowed down with the service's faults, so that the bar stands still twice for
long enough to be captured: the first attempt breaks off at 40 % (the launcher asks for the rest at once),
the second stops sending after another 30 % until the launcher gives up on it, and the third waits before
it answers.

Input goes through the X server only (xdotool); a script in the page reports what the page shows, so the
test knows where the fields are and when a step is done. The player's folders, the registry file and the
system folders all live in a temporary folder.

Environment: VARNOK_LAUNCHER (the executable), VARNOK_DEVSERVICE_BIN (the folder with devservice,
varnok-publish, varnok-sample-client and varnok-stand-in-game), VARNOK_DEVSERVICE_DATA (the build's service
data folder), VARNOK_ARTIFACTS.
"""

import json
import os
import queue
import secrets
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request
from pathlib import Path

from window_support import (BAR, FOLDER_DIALOG, HTTP_PORT, HTTPS_PORT, TIMEOUT, ReportServer, fill_width,
                            folder_dialog_starts_in_working_directory, launcher_environment, percent, pixels,
                            popen, port_taken, press_in_folder_dialog, red, run, start_service, stop, temporary_folder,
                            window_id)

LAUNCHER = os.environ["VARNOK_LAUNCHER"]
SERVICE_BIN = Path(os.environ["VARNOK_DEVSERVICE_BIN"])
SERVICE_DATA = Path(os.environ["VARNOK_DEVSERVICE_DATA"])
SHOTS = Path(os.environ["VARNOK_ARTIFACTS"]) / "e2e"
ADMIN = f"http://127.0.0.1:{HTTP_PORT}/admin"
# What the way from the first start to the game's start calls on the back end. The page would go on
# without some of them, hiding the gap, so a missing one fails the test.
OPERATIONS = ("CheckLauncherUpdate", "CheckClientUpdate", "DownloadAndExtractArchive", "CleanupAfterArchive",
              "LaunchGame")
# The play button, in page coordinates.
PLAY = (750, 620, 220, 50)

# Runs in the page after its own scripts and reports every change of what the player sees.
PROBE = """
(() => {
  const centre = (selector) => {
    const el = document.querySelector(selector);
    const r = el ? el.getBoundingClientRect() : null;
    return r && r.width > 0 && r.height > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;
  };
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  let last = '';
  const look = () => {
    const button = document.getElementById('play-button');
    const note = document.getElementById('custom-notification');
    const state = {
      operations: Object.keys(window.launcher.app),
      register: {
        login: centre('#reg-login'), password: centre('#reg-password'), password2: centre('#reg-password2'),
        submit: centre('#dialog-register [onclick="register()"]'),
        values: ['reg-login', 'reg-password', 'reg-password2'].map((id) => document.getElementById(id).value),
      },
      auth: shown('auth-overlay'),
      overlay: shown('update-overlay'),
      status: document.getElementById('update-status-text').textContent,
      play: { shown: shown('play-button'), image: button.style.backgroundImage, veiled: button.classList.contains('inactive') },
      bar: shown('progress-bar-container'),
      fill: document.getElementById('progress-bar-fill').style.width,
      amount: document.getElementById('download-progress-text').textContent,
      note: note ? note.textContent : null,
      token: localStorage.getItem('token'),
    };
    const text = JSON.stringify(state);
    if (text !== last) {
      last = text;
      fetch(`${HARNESS}/state`, { method: 'POST', body: text }).catch(() => {});
    }
  };
  setInterval(look, 100);
})();
"""


class Harness(ReportServer):
    """Receives the probe's reports; `wait` blocks until the page shows what a predicate looks for."""

    def __init__(self):
        super().__init__()
        self.state = None

    def wait(self, what, predicate, timeout=TIMEOUT, log=None):
        deadline = time.monotonic() + timeout
        while self.state is None or not predicate(self.state):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the page never showed {what}; last seen: {json.dumps(self.state, ensure_ascii=False)}"
                                     + (f"\nlauncher output:\n{log()}" if log else ""))
            try:
                _, self.state = self.reports.get(timeout=min(left, 1))
            except queue.Empty:
                pass
        return self.state

    def latest(self):
        """The page's newest report, taking in whatever came since the last look."""
        while True:
            try:
                _, self.state = self.reports.get_nowait()
            except queue.Empty:
                return self.state


def admin(method, route, body=None):
    request = urllib.request.Request(ADMIN + route, method=method, data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read() or b"null")


class Service:
    """devservice on the development ports and the build's data folder, with the sample client published
    there when it isn't yet (as scripts/devservice-start does)."""

    def __init__(self, log_file):
        for program in ("devservice", "varnok-publish", "varnok-sample-client", "varnok-stand-in-game"):
            if not (SERVICE_BIN / program).is_file():
                raise AssertionError(f"{SERVICE_BIN / program} is missing; build it first")
        taken = [port for port in (HTTPS_PORT, HTTP_PORT) if port_taken(port)]
        if taken:
            raise AssertionError(f"port(s) {', '.join(map(str, taken))} on 127.0.0.1 are taken by another program; "
                                 "the development launcher only talks to the local service on 8443 and 8080, so stop "
                                 "whatever listens there (e.g. scripts/devservice-start) and run the test again")
        client = SERVICE_DATA / "sample-client"
        manifest = SERVICE_DATA / "release" / "manifest.json"
        if not client.is_dir():
            run(str(SERVICE_BIN / "varnok-sample-client"), "--out", str(client))
            manifest.unlink(missing_ok=True)
        if not manifest.is_file():
            run(str(SERVICE_BIN / "varnok-publish"), "--data-dir", str(SERVICE_DATA), "--client", str(client))
        self.manifest = json.loads(manifest.read_text())
        self.client = client
        self.log_file = log_file
        self.process = start_service([str(SERVICE_BIN / "devservice"), "--data-dir", str(SERVICE_DATA),
                                      "--https-port", str(HTTPS_PORT), "--http-port", str(HTTP_PORT)],
                                     log_file, TIMEOUT)

    def stop(self):
        stop(self.process)


class EndToEndTest(unittest.TestCase):
    def test_sign_up_choose_folder_install_and_play(self):
        if SHOTS.is_dir():
            shutil.rmtree(SHOTS)
        SHOTS.mkdir(parents=True)
        self.root = temporary_folder(self, "varnok-e2e-")
        self.service = Service(self.root / "devservice.out")
        self.addCleanup(self.service.stop)
        self.harness = Harness()
        self.addCleanup(self.harness.close)
        self.game = self.root / "games" / "MTA Varnok"
        self.game.mkdir(parents=True)
        self.launcher = self.start_launcher()
        self.addCleanup(self.stop_launcher)
        self.walk()

    def start_launcher(self):
        home = self.root / "home"
        folder_dialog_starts_in_working_directory(home)  # the empty game folder
        script = self.harness.script(self.root / "probe.js", PROBE)
        env = launcher_environment(
            self.root, home, script, XDG_CACHE_HOME=str(home / ".cache"), XDG_STATE_HOME=str(home / ".local/state"),
            XDG_RUNTIME_DIR=str(self.root / "runtime"), GSETTINGS_BACKEND="keyfile",
            VARNOK_PROGRAM_DATA=str(self.root / "programdata"), VARNOK_SYSTEM_FOLDER=str(self.root / "system"),
            VARNOK_REGISTRY_FILE=str(self.root / "registry.json"),
            VARNOK_SYSTEM_STORE=str(self.root / "system-store" / "system.json"))
        (self.root / "runtime").mkdir(mode=0o700)
        self.output = open(self.root / "launcher.out", "w")
        return popen([LAUNCHER], env=env, cwd=self.game, stdout=self.output, stderr=subprocess.STDOUT)

    def stop_launcher(self):
        stop(self.launcher)
        self.output.close()

    def log(self):
        return ((self.root / "launcher.out").read_text(errors="replace")[-6000:]
                + "\ndevservice:\n" + (self.root / "devservice.out").read_text(errors="replace")[-3000:])

    def wait(self, what, predicate, timeout=TIMEOUT):
        return self.harness.wait(what, predicate, timeout, self.log)

    def shot(self, name, window=None, drawn=None):
        """A screenshot of the launcher's window (or of the whole screen) in artifacts/e2e/. The window may
        draw later than the page reports what it shows, so the capture is taken again, for up to 15 s, until
        `drawn(path)` holds; without `drawn`, until the picture is more than one flat colour (a capture that
        stays flat fails the test)."""
        path = SHOTS / f"{len(list(SHOTS.iterdir())) + 1:02d}-{name}.png"
        flat = drawn is None
        drawn = drawn or (lambda shot: int(run("convert", str(shot), "-format", "%k", "info:")) > 1)
        deadline = time.monotonic() + 15
        run("import", "-window", window or "root", str(path))
        while not drawn(path) and time.monotonic() < deadline:
            time.sleep(0.3)
            run("import", "-window", window or "root", str(path))
        if flat and not drawn(path):
            raise AssertionError(f"the screen stayed one flat colour: {path}")
        print(f"screenshot {path}", file=sys.stderr)
        return path

    def click(self, x, y):
        # Without a window manager the keyboard follows the pointer, so the pointer stays where it clicked.
        run("xdotool", "mousemove", "--window", self.window, str(x), str(y))
        time.sleep(0.3)
        run("xdotool", "click", "1")

    def type_into(self, centre, text):
        self.click(*centre)
        time.sleep(0.3)
        run("xdotool", "type", "--delay", "60", text)

    def walk(self):
        state = self.wait("the registration dialog", lambda s: s["register"]["submit"] is not None and not s["overlay"])
        self.window = window_id("MTA Varnok")
        geometry = run("xdotool", "getwindowgeometry", "--shell", self.window)
        self.assertIn("WIDTH=1000\nHEIGHT=700", geometry)
        self.shot("first-start-registration", self.window)

        # Sign up with a fresh login.
        login = "e2e_" + secrets.token_hex(4)
        password = "pw-" + secrets.token_hex(4)
        fields = state["register"]
        for name, text in (("login", login), ("password", password), ("password2", password)):
            self.type_into(fields[name], text)
        self.wait("the typed registration", lambda s: s["register"]["values"] == [login, password, password])
        self.shot("registration-filled", self.window)
        self.click(*fields["submit"])

        # The first start has no game folder: the folder dialog asks for one.
        dialog = window_id(FOLDER_DIALOG)
        state = self.wait("the signed-in player", lambda s: s["token"] and not s["auth"])
        token = state["token"]
        time.sleep(1)
        self.shot("folder-dialog")
        self.plan_slow_archive()
        press_in_folder_dialog("alt+o", dialog)  # Open: the dialog's current folder, the empty game folder
        config = self.root / "appdata/Varnok/launcher_config.json"
        deadline = time.monotonic() + TIMEOUT
        while not config.is_file() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(json.loads(config.read_text()), {"game_path": str(self.game)})

        missing = [op for op in OPERATIONS if op not in state["operations"]]
        self.assertEqual(missing, [], "operations the page calls are missing from the bridge")

        # The whole client is missing: the archive comes. The bar stands at 40 % while the second attempt stalls,
        # then at 70 % while the third waits for its answer.
        shots = []
        for share, name in ((40, "download-40-percent"), (70, "download-70-percent")):
            # A resumed attempt first reads its partial back under a stage of its own, its bar full: the share is
            # the download's once the status says so again.
            state = self.wait(f"the download at {share} %",
                              lambda s: s["bar"] and percent(s["fill"]) >= share - 1 and s["status"] == "Скачивание...")
            self.assertEqual(state["status"], "Скачивание...")
            # Each capture is compared with the fill the page shows when it is taken: the last progress before the
            # stall may still be on its way, and the fill slides to it.
            seen = {}

            def drawn_as_shown(shot):
                seen.update(shown=self.harness.latest()["fill"], width=fill_width(shot))
                return abs(seen["width"] - BAR[2] * percent(seen["shown"]) / 100) <= 4

            self.shot(name, self.window, drawn=drawn_as_shown)
            shown, width = seen["shown"], seen["width"]
            print(f"progress bar: {shown} on the page, {width} of {BAR[2]} px on the screen", file=sys.stderr)
            self.assertLessEqual(abs(width - BAR[2] * percent(shown) / 100), 4, (shown, width))
            shots.append(width)
        self.assertGreater(shots[0], 0.3 * BAR[2])
        self.assertGreater(shots[1], shots[0] + 0.2 * BAR[2])
        self.assertLess(shots[1], BAR[2])

        # Installed: the play button turns ready.
        state = self.wait("the play button ready", lambda s: s["status"] == "Готов к запуску", timeout=2 * TIMEOUT)
        self.assertTrue(state["play"]["shown"] and not state["play"]["veiled"], state["play"])
        self.assertIn("btn-play.png", state["play"]["image"])
        left, top, width, height = PLAY

        def red_play_button(shot):
            return sum(red(rgb) for row in pixels(shot, left, top, width, height) for rgb in row) > 0.3 * width * height

        ready = self.shot("play-ready", self.window, drawn=red_play_button)
        self.assertTrue(red_play_button(ready), "the play button's red picture")
        for path in self.service.client.rglob("*"):
            if path.is_file():
                installed = self.game / path.relative_to(self.service.client)
                self.assertTrue(installed.is_file(), f"{installed} was not installed")
                self.assertEqual(installed.read_bytes(), path.read_bytes(), installed)

        # One archive in three attempts, the later two asking for the rest.
        size = self.service.manifest["archive_size"]
        ranges = [{k.lower(): v for k, v in r["headers"].items()}.get("range")
                  for r in admin("GET", "/requests") if r["endpoint"] == "archive"]
        self.assertEqual(ranges, [None, f"bytes={size * 4 // 10}-", f"bytes={size * 4 // 10 + size * 3 // 10}-"])

        # Play: the stand-in game records its start.
        record = self.game / "launch-record.json"
        self.click(left + width // 2, top + height // 2)
        deadline = time.monotonic() + TIMEOUT
        while not record.is_file() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(record.is_file(), "the game never started:\n" + self.log())
        time.sleep(1)
        self.shot("game-started", self.window)
        started = json.loads(record.read_text())
        self.assertEqual(Path(started["program"]), self.game / "Multi Theft Auto.exe")
        self.assertEqual(Path(started["cwd"]), self.game)
        self.assertEqual(len(started["args"]), 6, started["args"])
        self.assertTrue(started["args"][0].startswith("--session-key=") and len(started["args"][0]) > len("--session-key="),
                        started["args"])
        self.assertEqual(started["args"][2:5], ["--custom-menu", started["args"][3], "--nick"])
        self.assertTrue(started["args"][3].startswith("--connect=") and started["args"][5].startswith("Player_"),
                        started["args"])
        self.assertEqual(started["token"], token)
        self.assertEqual(Path(started["token_file"]), self.game / "mods/deathmatch/resources/auth/varnok_token.txt")

    def plan_slow_archive(self):
        """Puts the archive's three slow attempts on the service, for the download that follows."""
        size = self.service.manifest["archive_size"]
        self.assertGreater(size, 0, "the published release has no archive")
        admin("DELETE", "/faults")
        for fault in ({"kind": "cut", "bytes": size * 4 // 10},
                      {"kind": "stall", "bytes": size * 3 // 10, "seconds": 600},
                      {"kind": "stall", "seconds": 20}):
            admin("POST", "/faults", {"endpoint": "archive", "count": 1, **fault})


if __name__ == "__main__":
    unittest.main(verbosity=2)
