#!/usr/bin/env python3
"""varnok-ops stopped by SIGINT or SIGTERM in the middle of an archive download: it ends at once with 128 + the
signal, the partial archive and its record stay, and the next call goes on from the bytes that came.

The local service runs where the development build looks for it (https://localhost:8443, admin on
http://127.0.0.1:8080) on a copy of the build's service data with a client of the test's own, and stalls the
archive where the test wants the signal to find it.

Environment: VARNOK_BIN (the folder with varnok-ops), VARNOK_DEVSERVICE_BIN (the folder with devservice and
varnok-publish), VARNOK_DEVSERVICE_DATA (the build's service data folder).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from service_process import popen, start_service, stop  # noqa: E402

BIN = Path(os.environ.get("VARNOK_BIN", "."))
SERVICE_BIN = Path(os.environ.get("VARNOK_DEVSERVICE_BIN", "."))
SERVICE_DATA = Path(os.environ.get("VARNOK_DEVSERVICE_DATA", "."))
ADMIN = "http://127.0.0.1:8080/admin"
TIMEOUT = 120
BLOCK = 64 * 1024  # the partial grows on disk a block at a time


def admin(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(ADMIN + path, method=method, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read() or b"null")


class OpsStop(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="varnok-ops-stop-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.game = self.root / "Games" / "Client"
        self.game.mkdir(parents=True)
        appdata = self.root / "appdata"
        (appdata / "Varnok").mkdir(parents=True)
        (appdata / "Varnok" / "launcher_config.json").write_text(json.dumps({"game_path": str(self.game)}))
        # The finalisation's system program is never started for real: its runner fails at once.
        self.env = {"HOME": str(self.root), "APPDATA": str(appdata), "LANG": "C.UTF-8", "PATH": os.environ["PATH"],
                    "VARNOK_PROGRAM_DATA": str(self.root / "programdata"),
                    "VARNOK_SYSTEM_FOLDER": str(self.root / "system"),
                    "VARNOK_REGISTRY_FILE": str(self.root / "registry.txt"), "VARNOK_SYSTEM_RUNNER": "/bin/false"}

        self.client = {"Multi Theft Auto.exe": b"game", "models/gta3.img": os.urandom(4 << 20)}
        client = self.root / "client"
        for path, content in self.client.items():
            (client / path).parent.mkdir(parents=True, exist_ok=True)
            (client / path).write_bytes(content)
        data = self.root / "service-data"
        # Without what the build's own service published: its release, and the host list with its content tree.
        shutil.copytree(SERVICE_DATA, data,
                        ignore=shutil.ignore_patterns("sample-client", "launcher", "release", "hosts", "content"))
        subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, "--client", client], check=True,
                       capture_output=True, timeout=TIMEOUT)
        service = start_service([str(SERVICE_BIN / "devservice"), "--data-dir", str(data), "--https-port", "8443",
                                 "--http-port", "8080"], self.root / "devservice.out", TIMEOUT)
        self.addCleanup(stop, service)

    def ops(self, operation, *args):
        return popen([BIN / "varnok-ops", operation, *map(json.dumps, args)], env=self.env, cwd=self.root,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def archive_ranges(self):
        return [r.get("headers", {}).get("Range", "") for r in admin("GET", "/requests") if r.get("endpoint") == "archive"]

    def test_a_signal_stops_the_download_and_the_next_call_goes_on(self):
        check = self.ops("CheckClientUpdate")
        out, err = check.communicate(timeout=TIMEOUT)
        self.assertEqual(check.returncode, 0, err)
        found = json.loads(out)
        url, sha, size = found["archive_url"], found["archive_sha256"], found["archive_size"]
        partial = self.root / "Games" / f"varnok-client-{sha}.zip.download"
        record = Path(str(partial) + ".flushed")

        held = 0  # what the partial holds before each stop
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                stall = (size - held) // 2  # bytes into this call's answer
                admin("DELETE", "/requests")
                admin("POST", "/faults", {"endpoint": "archive", "kind": "stall", "bytes": stall, "seconds": 600,
                                          "count": 1})
                download = self.ops("DownloadAndExtractArchive", url, sha, size)
                deadline = time.monotonic() + TIMEOUT
                while not partial.exists() or partial.stat().st_size + 2 * BLOCK < held + stall:
                    self.assertIsNone(download.poll(), download.stderr.read() if download.poll() is not None else "")
                    self.assertLess(time.monotonic(), deadline, "the partial never grew to the stall")
                    time.sleep(0.02)
                download.send_signal(signum)
                out, err = download.communicate(timeout=TIMEOUT)
                self.assertEqual(download.returncode, 128 + signum, err)
                self.assertIn("загрузка прервана", err)
                self.assertEqual(out, "")
                # Up to the stall, or a little less where the signal came before its last bytes.
                kept = partial.stat().st_size
                self.assertGreaterEqual(kept + 2 * BLOCK, held + stall)
                self.assertLessEqual(kept, held + stall)
                self.assertTrue(record.exists())
                self.assertEqual(self.archive_ranges(), [f"bytes={held}-" if held else ""])
                held = kept

        admin("DELETE", "/requests")
        admin("DELETE", "/faults")
        done = self.ops("DownloadAndExtractArchive", url, sha, size)
        out, err = done.communicate(timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, err)
        self.assertEqual(self.archive_ranges(), [f"bytes={held}-"])
        for path, content in self.client.items():
            self.assertEqual((self.game / path).read_bytes(), content, path)
        self.assertFalse(partial.exists())


if __name__ == "__main__":
    unittest.main()
