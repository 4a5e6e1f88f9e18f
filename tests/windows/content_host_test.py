#!/usr/bin/env python3
"""The Windows build's content hosts' client under Wine, against Debian's nginx offering HTTP/2 on a loopback
port: windows_content_host_tests.exe fetches every file of a folder from many threads at once, and nginx's
log shows every request came over HTTP/2, all of them on one connection.

Environment: VARNOK_CONTENT_HOST_TESTS (the program), VARNOK_TLS (the folder of the development chain the dev
deployment trusts: chain.pem, leaf.key), WINEPREFIX and Wine's other settings."""

import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from wine_desktop import TIMEOUT, windows_path
from wine_test_program import run_wine

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from content_nginx import ContentNginx  # noqa: E402

PROGRAM = Path(os.environ["VARNOK_CONTENT_HOST_TESTS"])
TLS = Path(os.environ["VARNOK_TLS"])
CALLERS = 8  # threads of the program, each fetching every file


class ContentHostOverHttp2(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="varnok-content-host-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.root = self.work / "root"
        self.root.mkdir()
        for i in range(16):
            (self.root / f"file-{i}").write_bytes(os.urandom(1000 + i * 3001))
        self.nginx = ContentNginx(self.work / "nginx", self.root, TLS)
        self.addCleanup(self.nginx.stop)

    def test_callers_on_many_threads_share_one_http2_connection(self):
        env = dict(os.environ, VARNOK_CONTENT_URL=f"https://localhost:{self.nginx.port}",
                   VARNOK_CONTENT_ROOT=windows_path(self.root), VARNOK_CONTENT_CALLERS=str(CALLERS))
        ran = run_wine([PROGRAM], env, timeout=TIMEOUT)
        self.assertEqual(ran.returncode, 0, ran.stdout.decode("utf-8", "replace"))
        requests = CALLERS * len(list(self.root.iterdir()))
        served = self.nginx.served(requests)
        self.assertEqual(len(served), requests)
        self.assertEqual({protocol for _, protocol, _, _, _ in served}, {"HTTP/2.0"})
        self.assertEqual({status for _, _, status, _, _ in served}, {200})
        self.assertEqual(len({connection for connection, _, _, _, _ in served}), 1)


if __name__ == "__main__":
    unittest.main()
