#!/usr/bin/env python3
"""The launcher's main view as the real window shows it (ctest runs this under xvfb-run).

A signed-in player whose game folder is chosen but whose service can't be reached: the page signs in from
its stored token, checks the client, fails to reach the service and settles on the main view with the
play button in its failed state. The window is then captured to artifacts/window-main.png and a few
points of the capture are checked against the drawn art and the page's own elements.

Environment: VARNOK_LAUNCHER (the executable), VARNOK_ARTIFACTS (where the screenshot goes).
"""

import json
import os
import queue
import subprocess
import tempfile
import unittest
from pathlib import Path

from window_support import TIMEOUT, ReportServer, launcher_environment, pixel, pixels, popen, stop, window_id

LAUNCHER = os.environ["VARNOK_LAUNCHER"]
ARTIFACTS = Path(os.environ["VARNOK_ARTIFACTS"])

# Runs in the page of a signed-in player after its own scripts: waits for the flows to settle and reports what it
# sees.
WATCH_SCRIPT = """
(async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  for (;;) {
    const status = document.getElementById('update-status-text').textContent;
    const settled = shown('play-button') && !['Проверка...', 'Обновление...'].includes(status)
      && !shown('update-overlay') && !shown('auth-overlay')
      && document.querySelectorAll('#patch-notes-container > div').length > 0
      && [...document.images].every((img) => img.complete);
    if (settled) break;
    await sleep(100);
  }
  await document.fonts.ready;
  // The bar's fill slides for 0.2 s after each change: every finite animation runs out, and a frame is drawn after.
  const running = () => document.getAnimations().filter((a) => a.playState === 'running'
    && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
  for (let now = running(); now.length > 0; now = running()) {
    await Promise.all(now.map((a) => a.finished.catch(() => {})));
  }
  await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
  await fetch(`${HARNESS}/report`, { method: 'POST', body: JSON.stringify({
    status: document.getElementById('update-status-text').textContent,
    button: document.getElementById('play-button').style.backgroundImage,
    cards: document.querySelectorAll('#patch-notes-container > div').length,
    server: document.getElementById('server-status').textContent,
  }) });
})();
"""


class MainViewTest(unittest.TestCase):
    def test_main_view_in_the_real_window(self):
        reports = ReportServer()
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            home, appdata, game = root / "home", root / "appdata", root / "game"
            for folder in (home, appdata / "Varnok", game):
                folder.mkdir(parents=True)
            (appdata / "Varnok/launcher_config.json").write_text(json.dumps({"game_path": str(game)}))
            script = reports.signed_in_script(root / "watch.js", "window-test-token", WATCH_SCRIPT)
            env = launcher_environment(root, home, script)
            with open(root / "launcher.out", "w") as output:
                process = popen([LAUNCHER], env=env, stdout=output, stderr=subprocess.STDOUT)
                try:
                    try:
                        _, seen = reports.reports.get(timeout=TIMEOUT)
                    except queue.Empty:
                        raise AssertionError("the page never settled; launcher output:\n"
                                             + (root / "launcher.out").read_text(errors="replace"))
                    window = window_id("MTA Varnok")
                    ARTIFACTS.mkdir(parents=True, exist_ok=True)
                    shot = ARTIFACTS / "window-main.png"
                    subprocess.run(["import", "-window", window, str(shot)], check=True, timeout=TIMEOUT)
                finally:
                    stop(process)
                    reports.close()

        # Signed in, the client check found no service: the failed state over the main view.
        self.assertEqual(seen["status"], "Ошибка проверки")
        self.assertIn("btn-checking.png", seen["button"])
        self.assertEqual(seen["cards"], 4)
        self.assertEqual(seen["server"], "Недоступен")

        size = subprocess.run(["identify", "-format", "%w %h", str(shot)], check=True, capture_output=True,
                              text=True).stdout
        self.assertEqual(size, "1000 700")
        # The drawn close cross: white strokes crossing at its centre.
        self.assertTrue(all(c > 200 for c in pixel(shot, 961, 38)), pixel(shot, 961, 38))
        # The chosen server card's red frame and the logo's red shield.
        for x, y in ((291, 348), (39, 55)):
            r, g, b = pixel(shot, x, y)
            self.assertTrue(r > 110 and r > 3 * g and r > 3 * b, (x, y, r, g, b))
        # The first server card's state follows the service: its dot red, with nothing green drawn around it
        # (the art once carried a green "Открыт" of its own).
        r, g, b = pixel(shot, 305, 386)
        self.assertTrue(r > 150 and r > 2 * g and r > 2 * b, ("server state dot", r, g, b))
        card_state = [rgb for row in pixels(shot, 298, 376, 120, 20) for rgb in row]
        self.assertFalse(any(g > 150 and g > 1.6 * r and g > 1.6 * b for r, g, b in card_state),
                         "green drawn on the server card's state line")
        # The play button's orange picture under its 50 % veil.
        r, g, b = pixel(shot, 760, 630)
        self.assertTrue(r > 80 and g > 25 and r > 1.6 * g and 3 * b < r, (r, g, b))
        # The status line's text in the page's own colour over the dark bottom bar.
        row = [pixel(shot, x, 648) for x in range(300, 400)]
        self.assertTrue(any(min(p) > 200 for p in row), "no light text on the status line")


if __name__ == "__main__":
    unittest.main(verbosity=2)
