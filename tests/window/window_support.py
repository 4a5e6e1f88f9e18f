"""What the window tests share: a server the page's scripts report to, the launcher's isolated
environment, and the X tools that find windows and read screenshots."""

import http.server
import json
import os
import queue
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

# The local service and starting and stopping processes are shared with the Windows tests; the window tests take them from here.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from service_process import popen, start_service, stop  # noqa: E402,F401

TIMEOUT = 120
# The local service's development ports, the ones the launcher's development build is made for.
HTTPS_PORT, HTTP_PORT = 8443, 8080
# The progress bar, in page coordinates.
BAR = (290, 662, 450, 8)


class ReportServer(http.server.ThreadingHTTPServer):
    """Takes the JSON a page script posts to /<name> as (name, value) in `reports`, and answers a GET with
    `command`. Answers with CORS for `origin` only when one is given, otherwise for whoever asks; every
    origin seen is kept in `origins`."""

    def __init__(self, origin=None):
        super().__init__(("127.0.0.1", 0), ReportHandler)
        self.allowed_origin = origin
        self.reports = queue.Queue()
        self.command = "wait"
        self.origins = set()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def script(self, path, text):
        """Writes a test script for the launcher that knows this server's address as HARNESS."""
        Path(path).write_text(f"const HARNESS = {json.dumps(self.address)};\n" + text)
        return path

    def signed_in_script(self, path, token, text):
        """A test script whose `text` runs in a page that starts as a signed-in player: its first load stores
        `token` (as TOKEN) and loads the page again, the window refusing a reload proper."""
        return self.script(path, f"const TOKEN = {json.dumps(token)};\n"
                                 "if (!localStorage.getItem('token')) {\n"
                                 "  localStorage.setItem('token', TOKEN);\n"
                                 "  localStorage.setItem('hasLaunched', 'true');\n"
                                 "  location.replace(location.href);\n"
                                 "} else {\n" + text + "}\n")


class ReportHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body=b""):
        origin = self.headers.get("Origin")
        self.server.origins.add(origin)
        self.send_response(200)
        if origin and self.server.allowed_origin in (None, origin):
            self.send_header("Access-Control-Allow-Origin", origin)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(self.server.command.encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer()
        self.server.reports.put((self.path.removeprefix("/"), json.loads(body)))


def launcher_environment(root, home, script, **extra):
    """The launcher's environment with its home, application data and desktop folders under `root`, none
    of the caller's XDG folders, and `script` as its test script."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.pop("USERPROFILE", None)
    env.update(HOME=str(home), APPDATA=str(Path(root) / "appdata"), VARNOK_TEST_SCRIPT=str(script),
               XDG_DATA_HOME=str(Path(home) / ".local/share"), XDG_CONFIG_HOME=str(Path(home) / ".config"),
               LANG="C.UTF-8", **extra)
    return env


def temporary_folder(test, prefix):
    """A temporary folder for `test`, removed after every cleanup registered later: the processes that write into
    it (the local service, the launcher) stop before it goes."""
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def run(*args, timeout=TIMEOUT, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=timeout, **kwargs).stdout


def port_taken(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def window_id(title, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.2)
    raise AssertionError(f"no visible window named {title}")


FOLDER_DIALOG = "Выберите папку для установки игры"


def folder_dialog_starts_in_working_directory(home):
    """Makes GTK's folder dialog open in the launcher's working directory, so a test can accept a folder
    without typing: the settings of `home` say so."""
    settings = Path(home) / ".config/glib-2.0/settings"
    settings.mkdir(parents=True)
    (settings / "keyfile").write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")


def press_in_folder_dialog(key, dialog=None):
    """Presses `key` in the folder dialog (found by its title unless given). Without a window manager the
    keyboard follows the pointer, so the pointer goes onto the dialog first."""
    run("xdotool", "mousemove", "--window", dialog or window_id(FOLDER_DIALOG), "200", "200")
    time.sleep(0.5)
    run("xdotool", "key", key)


def pixels(image, left, top, width, height):
    """The RGB values of a rectangle of a PNG, row by row."""
    raw = subprocess.run(["convert", str(image), "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-depth", "8",
                          "rgb:-"], check=True, capture_output=True, timeout=TIMEOUT).stdout
    assert len(raw) == width * height * 3, (image, len(raw))
    return [[tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)] for y in range(height)]


def pixel(image, x, y):
    return pixels(image, x, y, 1, 1)[0][0]


def percent(width):
    """The share a CSS width such as "40.5%" stands for; 0 for anything else."""
    try:
        return float(width.rstrip("%")) if width.endswith("%") else 0.0
    except ValueError:
        return 0.0


def red(rgb):
    r, g, b = rgb
    return r > 110 and r > 2.5 * g and r > 2.5 * b


def fill_width(image):
    """How far the progress bar's red fill reaches along the bar's middle row, in pixels."""
    left, top, width, height = BAR
    row = pixels(image, left, top + height // 2, width, 1)[0]
    return max((x + 1 for x, rgb in enumerate(row) if red(rgb)), default=0)


def serve_client(test, root, service_bin, service_data, client):
    """Publishes the game client in `client` into a service data folder under `root`, with the TLS and signing
    keys the build baked into the launcher, and starts the local service on the development ports until the
    test's cleanup stops it. Its output goes to root/devservice.out."""
    data = root / "service"
    data.mkdir()
    for keys in ("tls", "signing"):
        shutil.copytree(service_data / keys, data / keys)
    run(str(service_bin / "varnok-publish"), "--data-dir", str(data), "--client", str(client), timeout=600)
    process = start_service([str(service_bin / "devservice"), "--data-dir", str(data), "--https-port",
                             str(HTTPS_PORT), "--http-port", str(HTTP_PORT)], root / "devservice.out", TIMEOUT)
    test.addCleanup(stop, process)


def register_player(prefix):
    """Signs up a new player with the local service and returns their session token."""
    body = json.dumps({"login": prefix + secrets.token_hex(4), "password": "pw-" + secrets.token_hex(6)})
    request = urllib.request.Request(f"http://127.0.0.1:{HTTP_PORT}/api/v1/auth/register", data=body.encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())["token"]
