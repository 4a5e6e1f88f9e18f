#!/usr/bin/env python3
"""A download paused in the real window, the window closed while paused, and the next start going on from the
bytes that came (ctest runs this under xvfb-run).

A signed-in player with an empty game folder gets the client as one archive; the service stalls it half way.
The test clicks «Пауза» there: the page shows the paused state (a picture in artifacts/pause/), the partial holds
about the half that came. The window is closed while paused: the process ends with status 0 and the partial and its
record stay. Started again, the launcher reads the partial back and asks only for the rest; the client ends up
whole in the game folder.

Environment: VARNOK_LAUNCHER, VARNOK_DEVSERVICE_BIN, VARNOK_DEVSERVICE_DATA, VARNOK_ARTIFACTS.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from end_to_end_test import admin
from window_support import (HTTP_PORT, HTTPS_PORT, TIMEOUT, ReportServer, launcher_environment, popen, port_taken,
                            register_player, run, serve_client, stop, temporary_folder, window_id)

LAUNCHER = os.environ["VARNOK_LAUNCHER"]
SERVICE_BIN = Path(os.environ["VARNOK_DEVSERVICE_BIN"])
SERVICE_DATA = Path(os.environ["VARNOK_DEVSERVICE_DATA"])
SHOTS = Path(os.environ["VARNOK_ARTIFACTS"]) / "pause"
BLOCK = 64 * 1024  # the partial grows on disk a block at a time
# The close button, in page coordinates.
CLOSE = (961, 38)

# Runs in the page after its own scripts, signed in: every change of the status line and the pause control
# goes to the test, the control with where it lies, and the bar's fill.
PROBE = """
(() => {
  const el = (id) => document.getElementById(id);
  let last = '';
  setInterval(() => {
    const control = el('download-pause');
    const rect = control.getBoundingClientRect();
    const view = {
      status: el('update-status-text').textContent,
      control: getComputedStyle(control).display !== 'none' ? control.textContent : null,
      at: [Math.round(rect.left + rect.width / 2), Math.round(rect.top + rect.height / 2)],
      bar: el('progress-bar-fill').style.width,
      // The fill slides to a new width in 0.2 s: a picture shows the width reported only once it stands.
      moving: el('progress-bar-fill').getAnimations().some((a) => a.playState === 'running'),
    };
    const text = JSON.stringify(view);
    if (text !== last) {
      last = text;
      fetch(`${HARNESS}/view`, { method: 'POST', body: text }).catch(() => {});
    }
  }, 100);
})();
"""


class PauseTest(unittest.TestCase):
    def test_paused_closed_and_started_again_goes_on_from_the_bytes_that_came(self):
        taken = [port for port in (HTTPS_PORT, HTTP_PORT) if port_taken(port)]
        self.assertEqual(taken, [], "the development ports are taken; stop whatever listens there")
        if SHOTS.is_dir():
            shutil.rmtree(SHOTS)
        SHOTS.mkdir(parents=True)
        self.root = temporary_folder(self, "varnok-pause-")
        client = {"Multi Theft Auto.exe": b"game", "models/gta3.img": os.urandom(8 << 20)}
        folder = self.root / "client"
        for path, content in client.items():
            (folder / path).parent.mkdir(parents=True, exist_ok=True)
            (folder / path).write_bytes(content)
        serve_client(self, self.root, SERVICE_BIN, SERVICE_DATA, folder)
        manifest = json.loads((self.root / "service" / "release" / "manifest.json").read_text())
        size, sha = manifest["archive_size"], manifest["archive_sha256"]
        half = size // 2
        admin("POST", "/faults", {"endpoint": "archive", "kind": "stall", "bytes": half, "seconds": 600, "count": 1})

        self.harness = ReportServer()
        self.addCleanup(self.harness.close)
        token = register_player("pause_")
        self.game = self.root / "games" / "MTA Varnok"
        self.game.mkdir(parents=True)
        (self.root / "appdata" / "Varnok").mkdir(parents=True)
        (self.root / "appdata" / "Varnok" / "launcher_config.json").write_text(json.dumps({"game_path": str(self.game)}))
        self.script = self.harness.signed_in_script(self.root / "probe.js", token, PROBE)
        partial = self.game.parent / f"varnok-client-{sha}.zip.download"
        record = Path(str(partial) + ".flushed")

        launcher = self.start_launcher("first")
        window = window_id("MTA Varnok")
        view = self.wait_for_view(lambda v: v["control"] == "Пауза", launcher)
        deadline = time.monotonic() + TIMEOUT
        while not partial.exists() or partial.stat().st_size + 2 * BLOCK < half:
            self.assertLess(time.monotonic(), deadline, "the archive never came half way")
            time.sleep(0.05)
        run("xdotool", "mousemove", "--window", window, str(view["at"][0]), str(view["at"][1]), "click", "1")
        log = self.root / "appdata" / "Varnok" / "launcher.log"
        while "⏸️ Передача прервана" not in (log.read_text(errors="replace") if log.exists() else ""):
            self.assertLess(time.monotonic(), deadline, "the transfer never ended for the pause")
            self.assertIsNone(launcher.poll(), self.output("first"))
            time.sleep(0.05)
        # The half, or a little less where the pause came before the last bytes ahead of the stall.
        held = partial.stat().st_size
        self.assertGreaterEqual(held + 2 * BLOCK, half)
        self.assertLessEqual(held, half)
        # The paused state, and the bar standing where the transfer the pause ended left it.
        paused = self.wait_for_view(lambda v: v["status"] == "Загрузка приостановлена" and v["control"] == "Продолжить"
                                    and abs(float(v["bar"].rstrip("%")) - 100 * held / size) < 0.01
                                    and not v["moving"], launcher)
        run("import", "-window", window, str(SHOTS / "paused.png"))
        print(f"screenshot {SHOTS / 'paused.png'}: {json.dumps(paused, ensure_ascii=False)}", file=sys.stderr)

        # Closed while paused: nothing of what came is lost.
        run("xdotool", "mousemove", "--window", window, str(CLOSE[0]), str(CLOSE[1]), "click", "1")
        self.assertEqual(launcher.wait(timeout=TIMEOUT), 0, self.output("first"))
        self.assertEqual(partial.stat().st_size, held)
        self.assertTrue(record.exists())

        admin("DELETE", "/requests")
        launcher = self.start_launcher("second")
        self.wait_for_view(lambda v: v["status"] == "Готов к запуску" and v["control"] is None, launcher,
                           timeout=10 * TIMEOUT)
        ranges = [r.get("headers", {}).get("Range", "") for r in admin("GET", "/requests") if r["endpoint"] == "archive"]
        self.assertEqual(ranges, [f"bytes={held}-"])
        for path, content in client.items():
            self.assertEqual((self.game / path).read_bytes(), content, path)
        self.assertFalse(partial.exists())

    def start_launcher(self, name):
        home = self.root / "home"
        home.mkdir(exist_ok=True)
        env = launcher_environment(self.root, home, self.script, VARNOK_PROGRAM_DATA=str(self.root / "programdata"),
                                   VARNOK_SYSTEM_FOLDER=str(self.root / "system"),
                                   VARNOK_REGISTRY_FILE=str(self.root / "registry.json"),
                                   VARNOK_SYSTEM_STORE=str(self.root / "system-store" / "system.json"))
        output = open(self.root / f"launcher-{name}.out", "w")
        self.addCleanup(output.close)
        launcher = popen([LAUNCHER], env=env, cwd=self.game, stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(stop, launcher)
        return launcher

    def output(self, name):
        return (self.root / f"launcher-{name}.out").read_text(errors="replace")[-6000:]

    def wait_for_view(self, wanted, launcher, timeout=TIMEOUT):
        """The first view the page reports that is `wanted`."""
        deadline, seen = time.monotonic() + timeout, []
        while True:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"never seen; last views: {seen[-5:]}")
            self.assertIsNone(launcher.poll(), f"the launcher ended; last views: {seen[-5:]}")
            try:
                _, view = self.harness.reports.get(timeout=min(left, 1))
            except queue.Empty:
                continue
            seen.append(view)
            if wanted(view):
                return view


if __name__ == "__main__":
    unittest.main(verbosity=2)
