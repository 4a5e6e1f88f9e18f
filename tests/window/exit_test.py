#!/usr/bin/env python3
"""Closing the real window while operations run ends the process cleanly (ctest runs this under xvfb-run).

The launcher talks to the local service on the development ports. A script in the page starts, through
the bridge, a client check whose error report the service never answers, a game launch that fails and
reports it, then a file download that the service stalls in mid-body; once the service has seen the
download and the report arrive, the window is closed through the X server. The process must end on its
own, soon, with status 0 and without a sanitizer's or the runtime's complaint: objects of static lifetime
go after main returns, while those operations are still running on their threads.

Environment: as for end_to_end_test.py.
"""

import json
import subprocess
import time
import unittest
import urllib.request

from end_to_end_test import ADMIN, LAUNCHER, Service, admin
from window_support import ReportServer, launcher_environment, popen, run, stop, temporary_folder, window_id

# Runs in the page after its own scripts: asks the harness for the files to fetch, starts the three
# operations and tells the harness when they are under way.
PROBE = """
(() => {
  const app = window.launcher.app;
  const say = (name, value) => fetch(`${HARNESS}/${name}`, { method: 'POST', body: JSON.stringify(value) }).catch(() => {});
  const start = (name, call) =>
    call().then(() => say(name, { ok: true }), (error) => say(name, { ok: false, error: String(error.message) }));
  // The checks, the launch and the download each take the game folder, so they run in turn: the first check
  // fails (its error report stays in flight), the second keeps the manifest the download is held against,
  // the launch fails (the folder holds no game; its report stays in flight too), then the download starts
  // and stalls.
  fetch(HARNESS).then((answer) => answer.json()).then((files) => start('check', () => app.CheckClientUpdate())
    .then(() => start('second check', () => app.CheckClientUpdate()))
    .then(() => start('launch', () => app.LaunchGame('token')))
    .then(() => {
      start('download', () => app.DownloadClientFiles(files));
      say('started', {});
    }));
})();
"""
# The close button, in page coordinates (the window is frameless: this is how a player closes it).
CLOSE = (961, 38)
# Reasons a process ends without saying so in its status.
COMPLAINTS = ("Sanitizer", "runtime error", "terminate called", "Segmentation fault", "Aborted", "double free")


def requested(endpoint):
    with urllib.request.urlopen(ADMIN + "/requests", timeout=30) as answer:
        return any(r.get("endpoint") == endpoint for r in json.loads(answer.read()))


class ExitTest(unittest.TestCase):
    def test_closing_the_window_mid_download_ends_the_process_cleanly(self):
        root = temporary_folder(self, "varnok-exit-")
        service = Service(root / "devservice.out")
        self.addCleanup(service.stop)
        harness = ReportServer()
        self.addCleanup(harness.close)

        files = [f for f in service.manifest["files"] if f["size"] > 4096]
        self.assertTrue(files, "the sample client has no file large enough to stall in")
        harness.command = json.dumps(files[:1])
        admin("DELETE", "/faults")
        admin("DELETE", "/requests")
        admin("POST", "/faults", {"endpoint": "files", "kind": "stall", "bytes": 1024, "seconds": 120, "count": 1})
        admin("POST", "/faults", {"endpoint": "manifest", "kind": "no_signature", "count": 1})
        admin("POST", "/faults", {"endpoint": "error_report", "kind": "stall", "seconds": 120, "count": 5})

        game = root / "game"
        game.mkdir()
        settings = root / "appdata" / "Varnok" / "launcher_config.json"
        settings.parent.mkdir(parents=True)
        settings.write_text(json.dumps({"game_path": str(game)}, separators=(",", ":")))
        home = root / "home"
        home.mkdir()
        env = launcher_environment(root, home, harness.script(root / "probe.js", PROBE),
                                   VARNOK_PROGRAM_DATA=str(root / "programdata"),
                                   VARNOK_SYSTEM_FOLDER=str(root / "system"),
                                   VARNOK_REGISTRY_FILE=str(root / "registry.json"),
                                   VARNOK_SYSTEM_STORE=str(root / "system-store" / "system.json"))
        with open(root / "launcher.out", "w") as output:
            launcher = popen([LAUNCHER], env=env, cwd=game, stdout=output, stderr=subprocess.STDOUT)
            self.addCleanup(stop, launcher)
            window = window_id("MTA Varnok")

            deadline = time.monotonic() + 60
            while not (requested("files") and requested("error_report")):
                self.assertLess(time.monotonic(), deadline, "the download and the report never reached the service")
                self.assertIsNone(launcher.poll(), "the launcher ended before its window was closed")
                time.sleep(0.2)
            time.sleep(0.5)

            run("xdotool", "mousemove", "--window", window, str(CLOSE[0]), str(CLOSE[1]), "click", "1")
            closed = time.monotonic()
            try:
                status = launcher.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.fail("the launcher did not end within 20 s of its window closing")
            took = time.monotonic() - closed

        out = (root / "launcher.out").read_text(errors="replace")
        self.assertEqual(status, 0, out[-4000:])
        for complaint in COMPLAINTS:
            self.assertNotIn(complaint, out, out[-4000:])
        print(f"the process ended {took:.1f} s after its window closed")


if __name__ == "__main__":
    unittest.main()
