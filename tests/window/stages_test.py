#!/usr/bin/env python3
"""The long steps of an install as the player sees them in the real window (ctest runs this under xvfb-run).

A signed-in player with an empty game folder gets a large client as one archive. After the download the
launcher reads the archive's digest, unpacks it and finalises the installation; the client carries
stand-ins for the Visual C++ and DirectX installers that take a few seconds each, as the real ones take
minutes; they run in the system program (started directly: the test runs as root), which the view shows as
one finalising step. The page reports every change of the bottom bar; the test captures the window while the
archive unpacks and while the system program runs the DirectX installer (artifacts/stages/), and fails when
the view stands still for more than MAX_STILL seconds at any point between the download's start and the play
button turning ready. Each step is held while its picture is taken, so neither picture depends on how fast the
machine is: the launcher's test hook VARNOK_TEST_HOLD_UNPACKING stops the extraction half way while a file of
the test's exists, and the DirectX stand-in waits for its own file to go.

The local service runs on the development ports (the development launcher talks to nothing else) with a
data folder of the test's own, holding the build's TLS chain and signing key, so the service's usual
release stays as the other window tests expect it.

Environment: VARNOK_LAUNCHER, VARNOK_DEVSERVICE_BIN (the folder with devservice, varnok-publish and
varnok-sample-client), VARNOK_DEVSERVICE_DATA (the build's service data folder), VARNOK_ARTIFACTS;
optionally VARNOK_STAGES_CLIENT_BYTES, the client's size.
"""

import json
import os
import queue
import shlex
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from window_support import (BAR, HTTP_PORT, HTTPS_PORT, TIMEOUT, ReportServer, fill_width, launcher_environment, percent,
                            pixels, port_taken, register_player, run, serve_client, stop, temporary_folder, window_id)

LAUNCHER = os.environ["VARNOK_LAUNCHER"]
SERVICE_BIN = Path(os.environ["VARNOK_DEVSERVICE_BIN"])
SERVICE_DATA = Path(os.environ["VARNOK_DEVSERVICE_DATA"])
SHOTS = Path(os.environ["VARNOK_ARTIFACTS"]) / "stages"
# Large enough that the download, the digest and the extraction each take a while on a slow disk, where a view
# left standing still would show; a run for the record may ask for more.
CLIENT_BYTES = int(os.environ.get("VARNOK_STAGES_CLIENT_BYTES", 384 * 1024 * 1024))
# Each installer stand-in runs this long: longer than the view may stand still.
INSTALLER_SECONDS = 4
MAX_STILL = 2.0
# The bottom bar's texts: status line, amount and speed.
BOTTOM_BAR = (290, 630, 450, 30)

# Runs in the page after its own scripts, signed in with the token the test got from the service: every change of
# the bottom bar goes to the test, stamped with the page's clock.
PROBE = """
(() => {
  const el = (id) => document.getElementById(id);
  const shown = (id) => getComputedStyle(el(id)).display !== 'none';
  let last = '';
  setInterval(() => {
    const view = {
      status: el('update-status-text').textContent,
      amount: shown('download-progress-text') ? el('download-progress-text').textContent : null,
      speed: shown('download-speed') ? el('download-speed').textContent : null,
      bar: shown('progress-bar-container') ? el('progress-bar-fill').style.width : null,
      // The fill slides to a new width in 0.2 s: a picture shows the width reported only once it stands.
      moving: el('progress-bar-fill').getAnimations().some((a) => a.playState === 'running'),
      overlay: shown('update-overlay') ? el('update-overlay-text').textContent : null,
    };
    const text = JSON.stringify(view);
    if (text !== last) {
      last = text;
      fetch(`${HARNESS}/view`, { method: 'POST', body: JSON.stringify({ at: performance.now() / 1000, ...view }) })
        .catch(() => {});
    }
  }, 100);
})();
"""


class StagesTest(unittest.TestCase):
    def test_no_long_step_leaves_the_view_still(self):
        taken = [port for port in (HTTPS_PORT, HTTP_PORT) if port_taken(port)]
        self.assertEqual(taken, [], "the development ports are taken; stop whatever listens there")
        if SHOTS.is_dir():
            shutil.rmtree(SHOTS)
        SHOTS.mkdir(parents=True)
        self.root = temporary_folder(self, "varnok-stages-")
        self.publish()
        self.harness = ReportServer()
        self.addCleanup(self.harness.close)
        token = register_player("stages_")
        game = self.root / "games" / "MTA Varnok"
        game.mkdir(parents=True)
        for step in ("unpacking", "dxwebsetup.exe"):
            self.hold_file(step).touch()
        self.start_launcher(game, token)
        # Let go of whatever is still held before the launcher is stopped.
        for step in ("unpacking", "dxwebsetup.exe"):
            self.addCleanup(self.hold_file(step).unlink, missing_ok=True)
        self.watch(game)

    def publish(self):
        """The game client players get here: small sample files and the two component installers."""
        client = self.root / "client"
        run(str(SERVICE_BIN / "varnok-sample-client"), "--out", str(client), "--files", "40",
            "--bytes", str(CLIENT_BYTES))
        for name in ("vcredist_x86.exe", "dxwebsetup.exe"):
            # Runs INSTALLER_SECONDS, and on while the test holds it.
            installer = client / "redist" / name
            installer.parent.mkdir(exist_ok=True)
            installer.write_text(f"#!/bin/sh\nsleep {INSTALLER_SECONDS}\n"
                                 f"while [ -e {shlex.quote(str(self.hold_file(name)))} ]; do sleep 0.1; done\n")
            installer.chmod(0o755)
        serve_client(self, self.root, SERVICE_BIN, SERVICE_DATA, client)
        shutil.rmtree(client)  # only the published archive is needed from here on

    def start_launcher(self, game, token):
        home, appdata = self.root / "home", self.root / "appdata"
        (appdata / "Varnok").mkdir(parents=True)
        (appdata / "Varnok/launcher_config.json").write_text(json.dumps({"game_path": str(game)}))
        script = self.harness.signed_in_script(self.root / "probe.js", token, PROBE)
        env = launcher_environment(self.root, home, script, VARNOK_PROGRAM_DATA=str(self.root / "programdata"),
                                   VARNOK_SYSTEM_FOLDER=str(self.root / "system"),
                                   VARNOK_REGISTRY_FILE=str(self.root / "registry.json"),
                                   VARNOK_SYSTEM_STORE=str(self.root / "system-store" / "system.json"),
                                   VARNOK_TEST_HOLD_UNPACKING=str(self.hold_file("unpacking")))
        self.launcher_log = open(self.root / "launcher.out", "w")
        self.launcher = subprocess.Popen([LAUNCHER], env=env, stdout=self.launcher_log, stderr=subprocess.STDOUT)
        self.addCleanup(self.launcher_log.close)
        self.addCleanup(stop, self.launcher)

    def output(self, name):
        return (self.root / name).read_text(errors="replace")[-6000:]

    def hold_file(self, step):
        """The file whose presence holds `step` of the install: the extraction, or the installer of that name."""
        return self.root / f"{step}.hold"

    def steady_shot(self, name):
        """A picture of the window once two in a row show the bar's fill at the same place: the window may draw the
        page's last frame a little after the page has it."""
        path, last = SHOTS / f"{name}.png", None
        deadline = time.monotonic() + TIMEOUT
        while True:
            run("import", "-window", self.window, str(path))
            drawn = fill_width(path)
            if drawn == last:
                print(f"screenshot {path}", file=sys.stderr)
                return path
            if time.monotonic() > deadline:
                raise AssertionError(f"{name}: the bar's fill never stood still in the window")
            last = drawn

    def watch(self, game):
        """Follows the page's reports until the play button is ready; captures the two long steps, each held
        while its picture is taken."""
        views = []
        # The steps pictured, by status: the picture's name, what holds the step, and the view that shows it
        # under way: the extraction held half way, the system step with its clock running.
        held = {"Распаковка архива...": ("unpacking", "unpacking", lambda v: percent(v["bar"]) >= 50),
                "Подготовка системы...": ("finalising-system", "dxwebsetup.exe", lambda v: "·" in v["amount"])}
        shots = {}
        # The view the extraction stood still at while the test held it.
        held_still = None
        self.window = None
        deadline = time.monotonic() + 10 * TIMEOUT
        while not views or views[-1]["status"] != "Готов к запуску":
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the install never finished; last seen: {views[-1:]}\nlauncher output:\n"
                                     + self.output("launcher.out"))
            try:
                _, view = self.harness.reports.get(timeout=min(left, 1))
            except queue.Empty:
                continue
            views.append(view)
            name, hold, under_way = held.get(view["status"], (None, None, None))
            if name and name not in shots and view["amount"] and under_way(view) and not view["moving"]:
                self.window = self.window or window_id("MTA Varnok")
                shots[name] = (view, self.steady_shot(name))
                if name == "unpacking":
                    held_still = view
                self.hold_file(hold).unlink()

        self.assertEqual(sorted(shots), ["finalising-system", "unpacking"], [v["status"] for v in views])
        for name, (view, path) in shots.items():
            # The bottom bar as drawn: light text over the dark bar, and the red fill where the page put it.
            left, top, width, height = BOTTOM_BAR
            area = [rgb for row in pixels(path, left, top, width, height) for rgb in row]
            self.assertTrue(any(min(rgb) > 200 for rgb in area), f"{name}: no text on the bottom bar")
            drawn, placed = fill_width(path), BAR[2] * percent(view["bar"]) / 100
            print(f"{name}: {json.dumps(view, ensure_ascii=False)}; fill drawn {drawn} px", file=sys.stderr)
            self.assertLessEqual(abs(drawn - placed), 4, name)
            if name == "unpacking":
                self.assertLess(drawn, BAR[2], name)

        # From the archive's download to the ready button, the view never stands still for long (in the page's
        # order: two reports may arrive the other way round).
        views.sort(key=lambda v: v["at"])
        started = next(i for i, v in enumerate(views) if v["status"] in ("Загрузка архива...", "Скачивание..."))
        stills = [(round(b["at"] - a["at"], 2), a["status"], a["amount"])
                  for a, b in zip(views[started:], views[started + 1:])
                  if b["at"] - a["at"] > MAX_STILL and a is not held_still]
        self.assertEqual(stills, [], "the view stood still (seconds, status, amount)")
        statuses = []
        for v in views[started:]:
            if not statuses or statuses[-1] != v["status"]:
                statuses.append(v["status"])
        print("statuses: " + " → ".join(statuses), file=sys.stderr)
        # The short steps (the cleanup) may pass between two looks.
        for status in ("Распаковка архива...", "Подготовка системы..."):
            self.assertIn(status, statuses)
        self.assertTrue((game / "models" / "gta3.img").is_file())


if __name__ == "__main__":
    unittest.main(verbosity=2)
