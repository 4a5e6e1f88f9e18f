#!/usr/bin/env python3
"""The Windows back end's journey under Wine: varnok-ops.exe against the local service over real TLS.

The local service runs where the development build looks for it (https://localhost:8443, the page's
listener with the admin endpoint on http://127.0.0.1:8080) on a copy of the Linux build's service data, so
the Windows build's pins and signer key match. The released client is a small folder whose
"Multi Theft Auto.exe" is record-launch.exe, so the game's start can be read back. The game folder, APPDATA
and the temporary folder all lie under a folder with Cyrillic letters and blanks.

Environment: VARNOK_WINDOWS_BUILD (the Windows build folder), VARNOK_DEVSERVICE_BIN (the folder with
devservice and varnok-publish), VARNOK_DEVSERVICE_DATA (the Linux build's service data folder).
"""

import hashlib
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from content_nginx import ContentNginx  # noqa: E402
from service_process import popen, start_service, stop  # noqa: E402
from wine_test_program import run_wine  # noqa: E402

WINDOWS_BUILD = Path(os.environ["VARNOK_WINDOWS_BUILD"])
SERVICE_BIN = Path(os.environ["VARNOK_DEVSERVICE_BIN"])
SERVICE_DATA = Path(os.environ["VARNOK_DEVSERVICE_DATA"])
OPS = WINDOWS_BUILD / "varnok-ops.exe"
HELPERS = WINDOWS_BUILD / "tests"
HTTPS_PORT, HTTP_PORT = 8443, 8080
ADMIN = f"http://127.0.0.1:{HTTP_PORT}/admin"
TIMEOUT = 120
LINE_PROXY = Path(__file__).resolve().parents[2] / "tools" / "line_proxy.py"
MTA_KEY = r"HKLM\SOFTWARE\WOW6432Node\Multi Theft Auto: San Andreas All\1.7"

WINE_ENV = dict(os.environ, WINEPREFIX=str(WINDOWS_BUILD / "wineprefix"), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")


def windows_path(path):
    """The path as a Wine program sees it: Z: is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


def request(method, url, body=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, method=method, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read() or b"null")


def wait_for(what, predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def text_of(path):
    try:
        return path.read_text(encoding="utf-8")
    except (FileNotFoundError, UnicodeDecodeError):
        return ""


class CutLine:
    """A host that passes the first 16 KB of each connection to the origin, then stays silent: as the networks
    that cut foreign hosts do."""

    def __init__(self, target_port):
        self.process = popen([sys.executable, "-u", LINE_PROXY, "--target", f"127.0.0.1:{target_port}",
                              "--delay-ms", "0", "--cut-after", "16384"], stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("listening "):
            raise AssertionError(f"line proxy did not start: {line!r}")
        self.port = int(line.split()[1])

    def stop(self):
        stop(self.process)
        self.process.stdout.close()


class Service:
    """devservice on the development ports and a copy of the build's data folder, with `client` released."""

    def __init__(self, data, client, log_file):
        self.data = data
        shutil.copytree(SERVICE_DATA / "tls", data / "tls")
        shutil.copytree(SERVICE_DATA / "signing", data / "signing")
        subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, "--client", client], check=True,
                       capture_output=True, timeout=TIMEOUT)
        self.manifest = json.loads((data / "release" / "manifest.json").read_text())
        # The launcher build it distributes is record-launch.exe, so the self-update's restart can be read back.
        self.process = start_service([SERVICE_BIN / "devservice", "--data-dir", data, "--https-port", str(HTTPS_PORT),
                                      "--http-port", str(HTTP_PORT), "--launcher-version", "99.0.0",
                                      "--launcher-file", HELPERS / "record-launch.exe"], log_file, TIMEOUT)

    def stop(self):
        stop(self.process)

    def serve_archive(self, path):
        """Serves the ZIP file at `path` in place of the release's archive, as a compromised service can: the
        manifest names its digest and size (they are not signed), its signed list stays."""
        release = self.data / "release"
        shutil.copy(path, release / "client.zip")
        manifest = json.loads((release / "manifest.json").read_text())
        content = path.read_bytes()
        manifest["archive_sha256"] = hashlib.sha256(content).hexdigest()
        manifest["archive_size"] = len(content)
        self.replace_manifest(json.dumps(manifest, ensure_ascii=False).encode())

    def replace_manifest(self, content):
        """Writes the release's manifest; the service reads it again when its time has changed."""
        target = self.data / "release" / "manifest.json"
        before = target.stat().st_mtime_ns
        target.write_bytes(content)
        os.utime(target, ns=(before + 1_000_000_000, before + 1_000_000_000))


class WineJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="varnok-wine-")
        cls.root = Path(cls.tmp.name) / "Пользователь Иван"
        cls.game = cls.root / "Игры Варнок" / "MTA San Andreas"
        cls.appdata = cls.root / "Данные приложений"
        cls.temp = cls.root / "Временные файлы"
        for folder in (cls.game, cls.appdata, cls.temp):
            folder.mkdir(parents=True)
        # The shared-data mirror lives in the Wine prefix, which outlives a run: start without one.
        cls.mirror = Path(WINE_ENV["WINEPREFIX"]) / "drive_c/ProgramData/MTA San Andreas All/1.7/GTA San Andreas"
        shutil.rmtree(cls.mirror, ignore_errors=True)
        # So are the highest manifest version and version document serial accepted, the launcher's (the player's)
        # and the system program's: each run's service starts its numbering over.
        for store in (r"HKCU\SOFTWARE\Varnok", r"HKLM\SOFTWARE\Varnok"):
            subprocess.run(["wine", "reg", "delete", store, "/f"], env=WINE_ENV, capture_output=True, timeout=TIMEOUT)
        cls.client = Path(cls.tmp.name) / "client"
        cls.make_client(cls.client)
        data = Path(cls.tmp.name) / "service"
        data.mkdir()
        cls.service = Service(data, cls.client, Path(cls.tmp.name) / "devservice.log")
        login = "wine_" + secrets.token_hex(4)
        cls.login = login
        cls.token = request("POST", f"http://127.0.0.1:{HTTP_PORT}/api/v1/auth/register",
                            {"login": login, "password": "Пароль с пробелами 42"})["token"]

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        subprocess.run(["wineserver", "-w"], env=WINE_ENV, timeout=TIMEOUT)
        cls.tmp.cleanup()

    @staticmethod
    def make_client(folder):
        files = {
            "gta_sa.exe": os.urandom(3000),
            "models/gta3.img": os.urandom(9000),
            "MTA/core.dll": os.urandom(2000),
            "MTA/data/карта.dat": "данные карты".encode(),
            "mods/deathmatch/resources/hud/meta.xml": b"<meta/>",
        }
        for name, content in files.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(content)
        shutil.copy(HELPERS / "record-launch.exe", folder / "Multi Theft Auto.exe")

    def ops(self, *args, stdin=None, program=OPS, env=()):
        """Runs varnok-ops.exe (or a copy) with APPDATA and TEMP in the Cyrillic folders and `env`'s further
        "NAME=value" entries."""
        command = [HELPERS / "with-environment.exe", f"APPDATA={windows_path(self.appdata)}",
                   f"TEMP={windows_path(self.temp)}", f"TMP={windows_path(self.temp)}", *env, "--", windows_path(program),
                   args[0], *[json.dumps(a, ensure_ascii=False) for a in args[1:]]]
        done = run_wine(command, WINE_ENV, input=stdin, timeout=TIMEOUT)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def ok(self, *args, stdin=None, program=OPS):
        code, out, err = self.ops(*args, stdin=stdin, program=program)
        self.assertEqual(code, 0, f"{args[0]} failed: {err}")
        # Programs the operation starts may write to the same console after it; the result is the first line.
        return json.loads(out.splitlines()[0])

    def test_journey(self):
        # Signed in, and the game folder chosen as the console's folder picker reads it.
        self.assertIs(self.ok("CheckAuth", self.token), True)
        self.assertIs(self.ok("CheckAuth", "not-a-token"), False)
        self.assertEqual(self.ok("SelectGameFolder", stdin=windows_path(self.game).encode() + b"\n"),
                         windows_path(self.game))

        # The folder's registration reads back from the registry.
        exported = Path(self.tmp.name) / "mta.reg"
        subprocess.run(["wine", "reg", "export", MTA_KEY, windows_path(exported), "/y"], env=WINE_ENV, check=True,
                       capture_output=True, timeout=TIMEOUT)
        registry = exported.read_bytes().decode("utf-16")
        escaped = windows_path(self.game).replace("\\", "\\\\")
        self.assertIn(f'"InstallDir"="{escaped}"', registry)
        self.assertIn(f'"Last Run Path"="{escaped}\\\\Multi Theft Auto.exe"', registry)

        # An empty folder lists the whole client; the files bring it to "ok".
        listed = self.ok("CheckClientUpdate")
        self.assertEqual(listed["status"], "update_available")
        released = sorted(f["path"] for f in self.service.manifest["files"])
        self.assertEqual(sorted(f["path"] for f in listed["files"]), released)
        self.ok("DownloadClientFiles", listed["files"])
        self.assertEqual(self.ok("CheckClientUpdate")["status"], "ok")
        self.assertEqual((self.game / "MTA/data/карта.dat").read_bytes(), (self.client / "MTA/data/карта.dat").read_bytes())

        # The whole archive, its body cut once: the second request asks for the rest with Range.
        shutil.rmtree(self.game)
        self.game.mkdir()
        listed = self.ok("CheckClientUpdate")
        request("DELETE", ADMIN + "/requests")
        request("POST", ADMIN + "/faults", {"endpoint": "archive", "kind": "cut", "bytes": listed["archive_size"] // 2,
                                            "count": 1})
        self.assertIsNone(self.ok("DownloadAndExtractArchive", listed["archive_url"], listed["archive_sha256"],
                                  listed["archive_size"]))
        ranges = [r["headers"].get("Range") for r in request("GET", ADMIN + "/requests") if r["endpoint"] == "archive"]
        self.assertEqual(ranges, [None, f"bytes={listed['archive_size'] // 2}-"])
        self.assertEqual(self.ok("CheckClientUpdate")["status"], "ok")

        # The game starts with its contract; runtime folders and the shared-data mirror are made on the way.
        self.assertIsNone(self.ok("LaunchGame", self.token))
        record = self.game / "Multi Theft Auto.exe.record"
        wait_for("the game's start", lambda: text_of(record).endswith("end\n"))
        lines = text_of(record).splitlines()
        args = [line[4:] for line in lines if line.startswith("arg ")][1:]
        self.assertTrue(args[0].startswith("--session-key=") and len(args[0]) > len("--session-key="), args)
        self.assertTrue(args[1].startswith("--mac="), args)
        self.assertEqual(args[2:], ["--custom-menu", "--connect=127.0.0.1:22003", "--nick", args[5]])
        self.assertRegex(args[5], r"^Player_[0-9A-F]{8}$")
        self.assertIn(f"cwd {windows_path(self.game)}", lines)
        self.assertIn("env MTA_CUSTOM_MENU=1", lines)
        self.assertIn("env MTA_CONNECT=127.0.0.1:22003", lines)
        token_file = self.game / "mods/deathmatch/resources/auth/varnok_token.txt"
        self.assertEqual(token_file.read_text(encoding="utf-8"), self.token)
        for folder in ("MTA/logs", "MTA/dumps/private", "MTA/cef/cache", "mods/deathmatch/priv"):
            self.assertTrue((self.game / folder).is_dir(), folder)
        mirror = self.mirror
        self.assertEqual((mirror / "gta_sa.exe").read_bytes(), (self.client / "gta_sa.exe").read_bytes())
        self.assertEqual((mirror / "core.dll").read_bytes(), (self.client / "MTA/core.dll").read_bytes())

        # A client that dies of an access violation: varnok-ops follows it to its end and names the exception's
        # code, and the project gets the report. The first client's end was told too, a normal one.
        request("DELETE", ADMIN + "/error-reports")
        code, out, err = self.ops("LaunchGame", self.token, env=["VARNOK_STAND_IN_GAME=crash:1"])
        self.assertEqual(code, 0, err)
        states = [json.loads(line) for line in err.splitlines() if line.startswith('{"state"')]
        print("varnok-ops.exe LaunchGame, the stand-in crashing:\n" + "\n".join(map(json.dumps, states)), file=sys.stderr)
        self.assertEqual([s["state"] for s in states], ["running", "exited"], err)
        self.assertEqual(states[1]["code"], 0xC0000005, err)
        self.assertIs(states[1]["crashed"], True)
        self.assertGreaterEqual(states[1]["seconds"], 1)
        wait_for("the crash report", lambda: any(json.loads(r["body"])["context"] == "game_crash"
                                                 for r in request("GET", ADMIN + "/error-reports")))
        crash = [json.loads(r["body"]) for r in request("GET", ADMIN + "/error-reports")
                 if json.loads(r["body"])["context"] == "game_crash"]
        self.assertEqual(len(crash), 1, crash)
        self.assertEqual(crash[0]["message"], "Игра завершилась с ошибкой")
        self.assertRegex(crash[0]["details"], r"^код 0xC0000005, время работы [0-9]+ с$")

        # The log holds its lines in UTF-8.
        log = (self.appdata / "Varnok" / "launcher.log").read_bytes().decode("utf-8")
        self.assertIn("Runtime dirs созданы", log)

    def test_archive_lands_only_the_signed_files(self):
        # Whatever archive the service names, only the files the signed manifest lists land in the game folder,
        # with their signed bytes and under their listed names; the call says how many entries it dropped.
        game = self.root / "Игры Варнок" / "Клиент из архива"
        client = {str(path.relative_to(self.client)).replace(os.sep, "/"): path.read_bytes()
                  for path in sorted(self.client.rglob("*")) if path.is_file()}
        dropped = "записей архива, которых нет в подписанном списке: "
        rows = [
            ("unlisted DLLs at the root and in MTA", {"d3d9.dll": b"planted", "MTA/version.dll": b"planted"}, {}, {},
             dropped + "2 (d3d9.dll, MTA/version.dll); они не распакованы"),
            ("a trailing dot", {"Multi Theft Auto.exe.": b"planted"}, {}, {},
             dropped + "1 (Multi Theft Auto.exe.); они не распакованы"),
            ("a trailing blank", {"Multi Theft Auto.exe ": b"planted"}, {}, {},
             dropped + "1 (Multi Theft Auto.exe ); они не распакованы"),
            ("an 8.3 short name", {"MULTIT~1.EXE": b"planted"}, {}, {}, dropped + "1 (MULTIT~1.EXE); они не распакованы"),
            ("a Cyrillic name in another case", {}, {"MTA/data/карта.dat": ("MTA/DATA/КАРТА.DAT", None)}, {}, None),
            ("device names", {"NUL.txt": b"planted", "COM1": b"planted"}, {}, {},
             dropped + "2 (NUL.txt, COM1); они не распакованы"),
            ("a listed file with wrong bytes", {}, {"MTA/core.dll": ("MTA/core.dll", b"tampered core")},
             {"MTA/core.dll": b"the older core"},
             "файлов архива, не совпавших с подписанным списком: 1; они удалены и будут скачаны по одному, "
             "финализация и установщики компонентов не запускались"),
        ]
        release = self.service.data / "release"
        published = {name: (release / name).read_bytes() for name in ("client.zip", "manifest.json")}
        try:
            for name, extra, replaced, before, error in rows:
                with self.subTest(name):
                    shutil.rmtree(game, ignore_errors=True)
                    game.mkdir(parents=True)
                    for path, content in before.items():
                        (game / path).parent.mkdir(parents=True, exist_ok=True)
                        (game / path).write_bytes(content)
                    archive = Path(self.tmp.name) / "crafted.zip"
                    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as crafted:
                        for path, content in client.items():
                            entry, data = replaced.get(path, (path, content))
                            crafted.writestr(entry, content if data is None else data)
                        for entry, data in extra.items():
                            crafted.writestr(entry, data)
                    self.service.serve_archive(archive)
                    self.ok("SelectGameFolder", stdin=windows_path(game).encode() + b"\n")
                    listed = self.ok("CheckClientUpdate")
                    code, _, err = self.ops("DownloadAndExtractArchive", listed["archive_url"], listed["archive_sha256"],
                                            listed["archive_size"])
                    if error is None:
                        self.assertEqual(code, 0, err)
                    else:
                        self.assertEqual(code, 1, err)
                        self.assertIn(error, err)
                    found = {str(path.relative_to(game)).replace(os.sep, "/"): path.read_bytes()
                             for path in game.rglob("*") if path.is_file()}
                    found = {path: content for path, content in found.items()
                             if path not in (".varnok-client", ".varnok-manifest.json")
                             and not path.startswith("mods/deathmatch/priv/")}
                    self.assertEqual(found, dict(client, **before))
                    self.assertFalse((game.parent / "varnok-client.unpacking").exists())
                    if before:
                        # The file whose archive copy was refused comes file by file, with its signed bytes.
                        listed = self.ok("CheckClientUpdate")
                        self.assertEqual([f["path"] for f in listed["files"]], list(before))
                        self.ok("DownloadClientFiles", listed["files"])
                        self.assertEqual((game / "MTA/core.dll").read_bytes(), client["MTA/core.dll"])
        finally:
            (release / "client.zip").write_bytes(published["client.zip"])
            self.service.replace_manifest(published["manifest.json"])

    def test_content_from_two_hosts_over_http2_one_failing(self):
        # The signed host list names two hosts: the first cuts every connection after 16 KB, the second is an
        # nginx offering HTTP/2. The install and a patch both come whole from the second, over HTTP/2, with
        # the first dropped and reported; no file is asked of the service.
        game = self.root / "Игры Варнок" / "Клиент с серверов контента"
        game.mkdir(parents=True)
        data = self.service.data
        origin = ContentNginx(Path(self.tmp.name) / "origin", data / "content", data / "tls")
        cut = CutLine(origin.port)
        hosts = Path(self.tmp.name) / "hosts.json"
        patched = Path(self.tmp.name) / "patched client"

        def publish(*args):
            subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, *args], check=True,
                           capture_output=True, timeout=TIMEOUT)

        def update(expected):
            listed = self.ok("CheckClientUpdate")
            request("DELETE", ADMIN + "/requests")
            self.ok("DownloadClientFiles", listed["files"])
            self.assertEqual(self.ok("CheckClientUpdate")["status"], "ok")
            for path in sorted(expected.rglob("*")):
                if path.is_file():
                    self.assertEqual((game / path.relative_to(expected)).read_bytes(), path.read_bytes(), path)
            asked = [r["endpoint"] for r in request("GET", ADMIN + "/requests")]
            self.assertNotIn("files", asked, "a file was asked of the service")
            return listed["files"]

        try:
            hosts.write_text(json.dumps([{"url": f"https://localhost:{cut.port}", "priority": 1},
                                         {"url": f"https://localhost:{origin.port}", "priority": 2}]))
            publish("--hosts", hosts)
            request("DELETE", ADMIN + "/error-reports")
            self.ok("SelectGameFolder", stdin=windows_path(game).encode() + b"\n")
            installed = update(self.client)

            shutil.copytree(self.client, patched)
            (patched / "MTA/core.dll").write_bytes(os.urandom(40_000))
            (patched / "MTA/data/новое.dat").write_bytes(os.urandom(70_000))
            publish("--client", patched)
            patch = update(patched)
            self.assertEqual(sorted(f["path"] for f in patch), ["MTA/core.dll", "MTA/data/новое.dat"])

            served = origin.served(len(installed) + len(patch))
            for listed in (installed, patch):
                for file in listed:
                    rows = [row for row in served if row[4] == "/files/" + file["sha256"]]
                    self.assertTrue(rows, f"{file['path']} did not come from the HTTP/2 host")
                    self.assertTrue(all(protocol == "HTTP/2.0" for _, protocol, _, _, _ in rows), rows)
            reports = [json.loads(r["body"]) for r in request("GET", ADMIN + "/error-reports")]
            # Once for each of the two calls (each is a process of its own), naming the host that cut.
            dropped = [r for r in reports if r["context"] == "content_host"]
            self.assertEqual(len(dropped), 2, reports)
            for report in dropped:
                self.assertTrue(report["details"].startswith(f"https://localhost:{cut.port}: "), report)
            log = (self.appdata / "Varnok" / "launcher.log").read_bytes().decode("utf-8")
            self.assertIn(f"https://localhost:{origin.port}", log)
        finally:
            cut.stop()
            origin.stop()
            hosts.write_text("[]")
            publish("--hosts", hosts)
            publish("--client", self.client)

    def test_tls_refuses_an_untrusted_chain_and_unpinned_keys(self):
        request("DELETE", ADMIN + "/requests")
        env = dict(WINE_ENV, VARNOK_SERVICE_URL=f"https://localhost:{HTTPS_PORT}",
                   VARNOK_SERVICE_ROOT=windows_path(SERVICE_DATA / "tls" / "root.pem"),
                   VARNOK_SERVICE_PINS=windows_path(SERVICE_DATA / "tls" / "pins.txt"))
        refused = run_wine([HELPERS / "windows_service_tests.exe", "--gtest_filter=*Refused*"], env, timeout=TIMEOUT)
        self.assertEqual(refused.returncode, 0, refused.stdout.decode("utf-8", "replace"))
        self.assertEqual(request("GET", ADMIN + "/requests"), [], "a refused client's request reached the service")
        taken = run_wine([HELPERS / "windows_service_tests.exe", "--gtest_filter=*Taken*"], env, timeout=TIMEOUT)
        self.assertEqual(taken.returncode, 0, taken.stdout.decode("utf-8", "replace"))

    def test_delta_update_of_a_large_file_in_a_cyrillic_folder(self):
        # A 9 MiB file with an older version in place: the new one is built from the old one's chunks and a
        # range of the changed part, in a game folder with Cyrillic letters and blanks.
        game = self.root / "Игры Варнок" / "Клиент с дельтой"
        (game / "models").mkdir(parents=True)
        old = os.urandom(9 * 1024 * 1024)
        new = old[:4 * 1024 * 1024] + os.urandom(50_000) + old[4 * 1024 * 1024 + 50_000:]
        (game / "models/gta3.img").write_bytes(old)
        changed = Path(self.tmp.name) / "changed client"
        (changed / "models").mkdir(parents=True)
        (changed / "models/gta3.img").write_bytes(new)
        data = Path(self.tmp.name) / "service"
        try:
            subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, "--client", changed], check=True,
                           capture_output=True, timeout=TIMEOUT)
            self.ok("SelectGameFolder", stdin=windows_path(game).encode() + b"\n")
            listed = self.ok("CheckClientUpdate")
            self.assertEqual([f["path"] for f in listed["files"]], ["models/gta3.img"])
            request("DELETE", ADMIN + "/requests")
            self.ok("DownloadClientFiles", listed["files"])
            self.assertEqual((game / "models/gta3.img").read_bytes(), new)
            ranges = [r["headers"].get("Range") for r in request("GET", ADMIN + "/requests") if r["endpoint"] == "files"]
            self.assertEqual(len(ranges), 1)
            self.assertTrue(ranges[0].startswith("bytes="), ranges)
            log = (self.appdata / "Varnok" / "launcher.log").read_bytes().decode("utf-8")
            self.assertIn("байт взято из старого файла", log)
            self.assertEqual(list((game.parent / "varnok-downloads").iterdir()), [])
        finally:
            subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, "--client", self.client], check=True,
                           capture_output=True, timeout=TIMEOUT)

    def test_download_that_does_not_fit_on_a_small_drive_is_refused(self):
        # A drive of 1 MiB (a Wine drive letter on a tmpfs of that size) and a release with a 2 MiB file:
        # varnok-ops.exe refuses the archive and the files before any request for their bytes reaches the service.
        small = Path(self.tmp.name) / "small drive"
        small.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], capture_output=True,
                                 timeout=TIMEOUT)
        if mounted.returncode != 0:
            self.skipTest("this system lets the test mount no small drive (a tmpfs): " + mounted.stderr.decode())
        drive = Path(WINE_ENV["WINEPREFIX"]) / "dosdevices" / "r:"
        bigger = Path(self.tmp.name) / "bigger client"
        data = Path(self.tmp.name) / "service"
        try:
            shutil.copytree(self.client, bigger)
            (bigger / "models/big.img").write_bytes(os.urandom(2 * 1024 * 1024))
            subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, "--client", bigger], check=True,
                           capture_output=True, timeout=TIMEOUT)
            drive.unlink(missing_ok=True)
            drive.symlink_to(small)
            (small / "Игры" / "Клиент").mkdir(parents=True)
            self.ok("SelectGameFolder", stdin="R:\\Игры\\Клиент\n".encode())
            listed = self.ok("CheckClientUpdate")
            request("DELETE", ADMIN + "/requests")
            calls = {
                "archive": ("DownloadAndExtractArchive", listed["archive_url"], listed["archive_sha256"],
                            listed["archive_size"]),
                "files": ("DownloadClientFiles", listed["files"]),
            }
            for route, call in calls.items():
                with self.subTest(route):
                    code, _, err = self.ops(*call)
                    self.assertEqual(code, 1, err)
                    self.assertIn("Недостаточно места на диске: нужно ", err)
                    self.assertRegex(err, r"свободно (0|1|0,\d) МБ")
            reached = [r["endpoint"] for r in request("GET", ADMIN + "/requests")
                       if r["endpoint"] in ("archive", "files", "chunk_index")]
            self.assertEqual(reached, [])
        finally:
            drive.unlink(missing_ok=True)
            subprocess.run(["umount", "-l", small], capture_output=True, timeout=TIMEOUT)
            subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", data, "--client", self.client], check=True,
                           capture_output=True, timeout=TIMEOUT)

    def test_self_update_replaces_a_launcher_in_a_cyrillic_folder(self):
        installed = self.root / "Программы" / "Лаунчер Варнок"
        installed.mkdir(parents=True)
        launcher = installed / "varnok launcher.exe"
        shutil.copy(OPS, launcher)
        new_build = (HELPERS / "record-launch.exe").read_bytes()
        # Published as the release team does: the version document signed with the next serial.
        published = request("PUT", ADMIN + "/launcher?version=99.0.1", new_build)
        staging = self.appdata / "Varnok" / "launcher-update"
        aside = installed / "varnok launcher.old.exe"

        # Faulty documents: nothing is downloaded to run, nothing replaced.
        faults = {
            "no_signature": "документ версии лаунчера не подписан",
            "bad_signature": "подпись документа версии лаунчера недействительна",
            "other_key": "подпись документа версии лаунчера недействительна",
            "undersized": "обновление лаунчера больше подписанного размера",
        }
        self.assertEqual(self.ok("CheckLauncherUpdate", program=launcher)["status"], "update_available")
        for kind, error in faults.items():
            request("POST", ADMIN + "/faults", {"endpoint": "launcher_version", "kind": kind, "count": 1})
            code, _, err = self.ops("PerformLauncherUpdate", program=launcher)
            self.assertEqual(code, 1, kind)
            self.assertIn(error, err, kind)
            self.assertEqual(launcher.read_bytes(), OPS.read_bytes(), kind)
            self.assertFalse(staging.exists(), kind)
            self.assertEqual(sorted(p.name for p in installed.iterdir()), ["varnok launcher.exe"], kind)
        request("POST", ADMIN + "/faults", {"endpoint": "launcher_version", "kind": "old_serial", "count": 1})
        code, _, err = self.ops("PerformLauncherUpdate", program=launcher)
        self.assertEqual(code, 1)
        self.assertIn(f"серийный номер {published['serial'] - 1} ниже уже принятого {published['serial']}", err)

        self.assertIsNone(self.ok("PerformLauncherUpdate", program=launcher))
        record = installed / "varnok launcher.exe.record"
        wait_for("the new launcher's start", lambda: text_of(record).endswith("end\n"))
        self.assertEqual(launcher.read_bytes(), new_build)
        self.assertEqual(aside.read_bytes(), OPS.read_bytes())
        self.assertFalse(staging.exists())
        # The next start of a launcher there removes what the update put aside.
        shutil.copy(OPS, launcher)
        self.ok("CheckLauncherUpdate", program=launcher)
        self.assertFalse(aside.exists())

if __name__ == "__main__":
    unittest.main(verbosity=2)
