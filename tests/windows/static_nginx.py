"""Debian's nginx serving a folder over HTTPS and HTTP/2 on a free loopback port, as a content host does, with
an access log of every request's connection, protocol, status and target."""

import socket
import subprocess
import time
from pathlib import Path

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


class StaticNginx:
    """Serves `root` with the chain in `tls` (chain.pem, leaf.key); `work` (no blanks in its path: nginx's
    configuration names it unquoted) holds its configuration and logs."""

    def __init__(self, root, tls, work):
        self.work = Path(work)
        (self.work / "temp").mkdir(parents=True, exist_ok=True)
        # Another program may take the port between the look and nginx's bind: then a new one is tried.
        for _ in range(5):
            port = free_port()
            conf = self.work / "nginx.conf"
            conf.write_text(NGINX_CONF.format(work=self.work, port=port, tls=tls, root=root))
            self.process = subprocess.Popen(["nginx", "-p", str(self.work), "-c", str(conf), "-e",
                                             str(self.work / "error.log")])
            while self.process.poll() is None and not answers(port):
                time.sleep(0.01)
            if self.process.poll() is None:
                self.port = port
                return
            log = (self.work / "error.log").read_text()
            if "Address already in use" not in log:
                raise RuntimeError(f"nginx did not start: {log}")
        raise RuntimeError("nginx found no free port")

    def base(self):
        return f"https://localhost:{self.port}"

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def served(self, count):
        """The access log's lines, each split into its fields, once `count` are written (nginx logs a request
        after its answer went out)."""
        log = self.work / "access.log"
        give_up = time.monotonic() + 30
        while True:
            lines = log.read_text().splitlines() if log.exists() else []
            if len(lines) >= count or time.monotonic() > give_up:
                return [line.split(" ") for line in lines]
            time.sleep(0.01)
