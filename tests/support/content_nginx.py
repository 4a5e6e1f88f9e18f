"""Debian's nginx serving a folder as a content host does: HTTPS with HTTP/2 offered, on a free loopback port,
every answer marked immutable and written to its access log. It ends with the test, however the test ends."""

import socket
import time
from pathlib import Path

from service_process import popen, stop

_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  log_format served '$connection $server_protocol $status $body_bytes_sent $request_uri';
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
    location / {{ add_header Cache-Control "public, max-age=31536000, immutable" always; try_files $uri =404; }}
  }}
}}
"""


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ContentNginx:
    """nginx serving `root` with the chain in `tls` (chain.pem, leaf.key); `work` is a new folder of its own."""

    def __init__(self, work, root, tls):
        self.work = Path(work)
        (self.work / "temp").mkdir(parents=True)
        # Another program may take the port between the look and nginx's bind: then a new one is tried. nginx
        # writes its pid file once every port is bound, so a listener on the port before that is not it.
        for _ in range(5):
            self.port = _free_port()
            conf = self.work / "nginx.conf"
            conf.write_text(_CONF.format(work=self.work, port=self.port, tls=tls, root=root))
            (self.work / "nginx.pid").unlink(missing_ok=True)
            self.process = popen(["/usr/sbin/nginx", "-p", self.work, "-c", conf, "-e", self.work / "error.log"])
            while self.process.poll() is None and not (self.work / "nginx.pid").exists():
                time.sleep(0.01)
            if self.process.poll() is None:
                return
            log = (self.work / "error.log").read_text()
            if "Address already in use" not in log:
                raise AssertionError(f"nginx did not start: {log}")
        raise AssertionError("nginx found no free port")

    def served(self, count=0, timeout=30):
        """(connection, protocol, status, body bytes, path) of every answer so far, once at least `count` are
        written (nginx logs a request after its answer went out)."""
        log = self.work / "access.log"
        give_up = time.monotonic() + timeout
        while True:
            lines = log.read_text().splitlines() if log.exists() else []
            if len(lines) >= count or time.monotonic() > give_up:
                rows = [line.split(" ", 4) for line in lines]
                return [(connection, protocol, int(status), int(sent), path)
                        for connection, protocol, status, sent, path in rows]
            time.sleep(0.01)

    def stop(self):
        stop(self.process)
