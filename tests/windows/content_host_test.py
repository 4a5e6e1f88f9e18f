#!/usr/bin/env python3
"""The Windows build's content hosts' client under Wine, against Debian's nginx offering HTTP/2 on a loopback
port: windows_content_host_tests.exe fetches every file of a folder from many threads at once, and nginx's
log shows every request came over HTTP/2, all of them on one connection.

Environment: VARNOK_CONTENT_HOST_TESTS (the program), VARNOK_TLS (the folder of the development chain the dev
deployment trusts: chain.pem, leaf.key), WINEPREFIX and Wine's other settings."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from wine_desktop import TIMEOUT, windows_path
from wine_test_program import run_wine

PROGRAM = Path(os.environ["VARNOK_CONTENT_HOST_TESTS"])
TLS = Path(os.environ["VARNOK_TLS"])
CALLERS = 8  # threads of the program, each fetching every file

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format served '$connection $server_protocol $status $request_uri';
  access_log {work}/access.log served;
  client_body_temp_path {work}/temp;
  proxy_temp_path {work}/temp;
  fastcgi_temp_path {work}/temp;
  uwsgi_temp_path {work}/temp;
  scgi_temp_path {work}/temp;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {tls}/chain.pem;
    ssl_certificate_key {tls}/leaf.key;
    root {root};
    default_type application/octet-stream;
  }}
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


class ContentHostOverHttp2(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="varnok-content-host-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.root = self.work / "root"
        self.root.mkdir()
        (self.work / "temp").mkdir()
        for i in range(16):
            (self.root / f"file-{i}").write_bytes(os.urandom(1000 + i * 3001))
        self.port = self.start_nginx()

    def start_nginx(self):
        # Another program may take the port between the look and nginx's bind: then a new one is tried.
        for _ in range(5):
            port = free_port()
            conf = self.work / "nginx.conf"
            conf.write_text(NGINX_CONF.format(work=self.work, port=port, tls=TLS, root=self.root))
            nginx = subprocess.Popen(["nginx", "-p", str(self.work), "-c", str(conf), "-e",
                                      str(self.work / "error.log")])
            while nginx.poll() is None and not answers(port):
                time.sleep(0.01)
            if nginx.poll() is None:
                self.addCleanup(nginx.wait)
                self.addCleanup(nginx.terminate)
                return port
            log = (self.work / "error.log").read_text()
            if "Address already in use" not in log:
                self.fail(f"nginx did not start: {log}")
        self.fail("nginx found no free port")

    def served(self, count):
        """The access log's lines once `count` are written (nginx logs a request after its answer went out)."""
        log = self.work / "access.log"
        give_up = time.monotonic() + 30
        while True:
            lines = log.read_text().splitlines() if log.exists() else []
            if len(lines) >= count or time.monotonic() > give_up:
                return [line.split(" ") for line in lines]
            time.sleep(0.01)

    def test_callers_on_many_threads_share_one_http2_connection(self):
        env = dict(os.environ, VARNOK_CONTENT_URL=f"https://localhost:{self.port}",
                   VARNOK_CONTENT_ROOT=windows_path(self.root), VARNOK_CONTENT_CALLERS=str(CALLERS))
        ran = run_wine([PROGRAM], env, timeout=TIMEOUT)
        self.assertEqual(ran.returncode, 0, ran.stdout.decode("utf-8", "replace"))
        requests = CALLERS * len(list(self.root.iterdir()))
        served = self.served(requests)
        self.assertEqual(len(served), requests)
        self.assertEqual({protocol for _, protocol, _, _ in served}, {"HTTP/2.0"})
        self.assertEqual({status for _, _, status, _ in served}, {"200"})
        self.assertEqual(len({connection for connection, _, _, _ in served}), 1)


if __name__ == "__main__":
    unittest.main()
