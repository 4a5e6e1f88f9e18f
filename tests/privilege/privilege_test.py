#!/usr/bin/env python3
"""The line between the player and administrator rights, for real: the launcher (varnok-ops) runs as a user of
the test's own, varnok-system as root through VARNOK_SYSTEM_RUNNER, a setuid stand-in for sudo that records each
start. Against the local service on the development ports:

- a first install starts the system program once, which writes the client's registry values, the mirror and
  its store, all root's; a check, a download and a preparation on the prepared machine start it no more;
- the system program refuses a game folder that is a link, that has a link on its path, or that is a system
  folder, and a manifest whose signature does not hold or whose version is older than its store's;
- a launcher in an install folder of root's asks the system program once to replace it: the served build takes
  its place, root's still, the old one aside, and starts as the user; a staged build that differs from the
  signed one is refused by the system program, and nothing is replaced.

Environment: VARNOK_BIN (the folder with varnok-ops and varnok-system), VARNOK_SYSTEM_RUNNER_SOURCE (the built
stand-in for sudo), VARNOK_DEVSERVICE_BIN, VARNOK_DEVSERVICE_DATA. Runs as root (it makes the user's line).
"""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from service_process import start_service, stop  # noqa: E402

BIN = Path(os.environ.get("VARNOK_BIN", "."))
RUNNER = Path(os.environ.get("VARNOK_SYSTEM_RUNNER_SOURCE", "system-runner"))
SERVICE_BIN = Path(os.environ.get("VARNOK_DEVSERVICE_BIN", "."))
SERVICE_DATA = Path(os.environ.get("VARNOK_DEVSERVICE_DATA", "."))
PLAYER = 64123  # a uid and gid of the test's own: no account needed for setpriv
TIMEOUT = 300
DISM = """#!/bin/sh
# The test's stand-in for dism: DirectPlay is there already.
echo "State : Enabled"
"""


def own(path, uid=PLAYER):
    os.chown(path, uid, uid)
    return path


def folder(path, uid=0, mode=0o755):
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, mode)
    os.chown(path, uid, uid)
    return path


@unittest.skipUnless(os.geteuid() == 0, "makes a user of its own and a setuid program: runs as root")
class PrivilegeLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = folder(Path(tempfile.mkdtemp(prefix="varnok-privilege-")))
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        # The player's folders, and the machine's, which only root may write.
        cls.home = folder(cls.root / "home", PLAYER, 0o700)
        cls.appdata = folder(cls.root / "appdata", PLAYER, 0o700)
        cls.game = folder(cls.root / "game", PLAYER)
        cls.mirror = folder(cls.root / "programdata")
        cls.system = folder(cls.root / "system")
        cls.registry = folder(cls.root / "machine") / "HKEY_LOCAL_MACHINE.txt"
        cls.store = cls.root / "store" / "system.json"
        bin_dir = folder(cls.root / "bin")
        runner = bin_dir / "system-runner"
        shutil.copy(RUNNER, runner)
        os.chmod(runner, 0o4755)
        (bin_dir / "dism").write_text(DISM)
        os.chmod(bin_dir / "dism", 0o755)
        cls.starts = cls.root / "starts.log"
        cls.starts.touch()
        settings = folder(cls.appdata / "Varnok", PLAYER, 0o700) / "launcher_config.json"
        settings.write_text(json.dumps({"game_path": str(cls.game)}))
        own(settings)
        cls.env = {"HOME": str(cls.home), "APPDATA": str(cls.appdata), "LANG": "C.UTF-8", "PATH": os.environ["PATH"],
                   "VARNOK_PROGRAM_DATA": str(cls.mirror), "VARNOK_SYSTEM_FOLDER": str(cls.system),
                   "VARNOK_REGISTRY_FILE": str(cls.registry), "VARNOK_SYSTEM_STORE": str(cls.store),
                   "VARNOK_SYSTEM_RUNNER": f"{runner} {cls.starts} {bin_dir}"}

        client = SERVICE_DATA / "sample-client"
        manifest = SERVICE_DATA / "release" / "manifest.json"
        if not client.is_dir():
            subprocess.run([SERVICE_BIN / "varnok-sample-client", "--out", client], check=True, timeout=TIMEOUT)
            manifest.unlink(missing_ok=True)
        if not manifest.is_file():
            subprocess.run([SERVICE_BIN / "varnok-publish", "--data-dir", SERVICE_DATA, "--client", client],
                           check=True, timeout=TIMEOUT)
        # The service serves a launcher build from a copy of its data of the test's own. The served build
        # records who started it.
        cls.data = cls.root / "service-data"
        shutil.copytree(SERVICE_DATA, cls.data, ignore=shutil.ignore_patterns("sample-client", "launcher"))
        cls.started_as = cls.home / "new-launcher.started"
        cls.served_build = cls.root / "served-build"
        cls.served_build.write_text(f"#!/bin/sh\nid -u > {cls.started_as}.part && mv {cls.started_as}.part {cls.started_as}\n")
        service = start_service([str(SERVICE_BIN / "devservice"), "--data-dir", str(cls.data), "--https-port", "8443",
                                 "--http-port", "8080", "--launcher-version", "1.0.4", "--launcher-file",
                                 str(cls.served_build)], cls.root / "devservice.out", TIMEOUT)
        cls.addClassCleanup(stop, service)

    def launcher(self, operation, *args, program=BIN / "varnok-ops"):
        """Runs one operation of varnok-ops as the player; its JSON answer, or the test fails with its error."""
        done = subprocess.run(["setpriv", f"--reuid={PLAYER}", f"--regid={PLAYER}", "--clear-groups", "--",
                               program, operation, *map(json.dumps, args)],
                              env=self.env, cwd=self.home, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, f"{operation}: {done.stderr}")
        return json.loads(done.stdout)

    def system_program(self, folder, store=None, job="prepare", program=BIN / "varnok-system"):
        """varnok-system JOB FOLDER run directly as root: its exit status and standard error."""
        done = subprocess.run([program, job, str(folder), f"--program-data={self.mirror}",
                               f"--system-folder={self.system}", f"--registry={self.registry}",
                               f"--store={store or self.store}"],
                              env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=TIMEOUT)
        return done.returncode, done.stderr

    def starts_so_far(self):
        return self.starts.read_text().splitlines()

    def test_1_a_first_install_asks_once_and_a_prepared_machine_never(self):
        listed = self.launcher("CheckClientUpdate")
        self.assertEqual(listed["status"], "update_available")
        self.assertEqual(self.starts_so_far(), [])
        self.launcher("DownloadClientFiles", listed["files"])
        starts = self.starts_so_far()
        self.assertEqual(len(starts), 1, starts)
        self.assertTrue(starts[0].startswith(f"uid={PLAYER} {BIN / 'varnok-system'} prepare {self.game} "), starts)

        # What it did is root's: the client's registry values, the mirror, its store with the manifest's version.
        registry = self.registry.read_text()
        self.assertIn(f"InstallDir\tREG_SZ\t{self.game}", registry)
        for written in (self.registry, self.mirror / "core.dll", self.store):
            self.assertEqual(written.stat().st_uid, 0, written)
        version = json.loads((SERVICE_DATA / "release" / "manifest.json").read_text())["version"]
        self.assertEqual(json.loads(self.store.read_text())["SOFTWARE\\Varnok"]["ManifestVersion"], str(version))

        # The prepared machine: a check, a download of what it lists, a preparation and Play ask for nothing,
        # and the game runs as the player.
        again = self.launcher("CheckClientUpdate")
        self.assertEqual(again["status"], "ok")
        self.launcher("DownloadClientFiles", again.get("files", []))
        self.launcher("FinalizeInstallation", str(self.game))
        self.launcher("PrepareSystem", str(self.game))
        # The per-file download writes plain files; the Linux stand-in of the game needs its execute bit.
        (self.game / "Multi Theft Auto.exe").chmod(0o755)
        self.launcher("LaunchGame", "player-token")
        self.assertEqual(len(self.starts_so_far()), 1, self.starts_so_far())
        played = json.loads((self.game / "launch-record.json").read_text())
        self.assertEqual((played["uid"], played["euid"]), (PLAYER, PLAYER))

    def test_2_the_system_program_takes_only_a_plain_folder_that_is_not_the_systems(self):
        linked = self.root / "linked-game"
        linked.symlink_to(self.game)
        on_the_way = self.root / "linked-root"
        on_the_way.symlink_to(self.root)
        cases = [(linked, f"в пути папки игры есть ссылка: {linked}"),
                 (on_the_way / "game", f"в пути папки игры есть ссылка: {on_the_way}"),
                 (Path("/usr/share"), "папка игры /usr/share — системная папка (/usr)"),
                 (Path("/home"), "папка игры /home — системная папка (/home)"),
                 (Path("/"), "папка игры не может быть корнем диска: /"),
                 (self.root / "game" / ".." / "system", "в пути папки игры есть «.» или «..»")]
        for given, refusal in cases:
            with self.subTest(folder=str(given)):
                code, errors = self.system_program(given)
                self.assertEqual(code, 1, errors)
                self.assertIn(refusal, errors)

    def test_3_the_system_program_refuses_a_manifest_that_does_not_hold(self):
        left = self.game / ".varnok-manifest.json"
        self.assertTrue(left.is_file(), "the first install leaves the verified manifest in the game folder")
        signed = left.read_text()
        document = json.loads(signed)

        # A file's digest changed after signing.
        tampered = dict(document, files=[dict(document["files"][0], sha256="0" * 64)] + document["files"][1:])
        left.write_text(json.dumps(tampered))
        code, errors = self.system_program(self.game)
        self.assertEqual((code, errors.strip().splitlines()[-1]), (1, "подпись манифеста в папке игры недействительна"))

        # A validly signed manifest older than what the store has accepted.
        left.write_text(signed)
        newer = folder(self.root / "newer-store") / "system.json"
        newer.write_text(json.dumps({"SOFTWARE\\Varnok": {"ManifestVersion": str(document["version"] + 1)}}))
        code, errors = self.system_program(self.game, newer)
        self.assertEqual(code, 1, errors)
        self.assertIn(f"устаревший манифест: версия {document['version']} ниже уже принятой {document['version'] + 1}",
                      errors)

        # A store the player could have written is not taken.
        folder(self.root / "players-store", PLAYER)
        code, errors = self.system_program(self.game, self.root / "players-store" / "system.json")
        self.assertEqual(code, 1, errors)
        self.assertIn("могут менять другие пользователи", errors)


    def test_4_a_launcher_the_user_cannot_replace_is_replaced_by_the_system_program(self):
        # The install folder is root's; the launcher's stand-in (varnok-ops under the launcher's name) and the
        # system program beside it.
        installed = folder(self.root / "Program Files" / "Varnok")
        launcher, system = installed / "varnok-launcher", installed / "varnok-system"
        shutil.copy(BIN / "varnok-ops", launcher)
        shutil.copy(BIN / "varnok-system", system)
        old = launcher.read_bytes()
        staging = self.appdata / "Varnok" / "launcher-update"
        before = len(self.starts_so_far())

        self.launcher("PerformLauncherUpdate", program=launcher)
        starts = self.starts_so_far()[before:]
        self.assertEqual(len(starts), 1, starts)
        self.assertTrue(starts[0].startswith(f"uid={PLAYER} {system} update-launcher {staging} "), starts)
        self.assertEqual(launcher.read_bytes(), self.served_build.read_bytes())
        aside = installed / "varnok-launcher.old"
        self.assertEqual(aside.read_bytes(), old)
        for kept in (launcher, aside):
            self.assertEqual((kept.stat().st_uid, kept.stat().st_mode & 0o777), (0, 0o755), kept)
        self.assertFalse(staging.exists())
        self.assertEqual(json.loads(self.store.read_text())["SOFTWARE\\Varnok"]["LauncherSerial"], "0")
        # The new launcher was started as the user.
        deadline = time.monotonic() + TIMEOUT
        while not self.started_as.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.started_as.read_text(), f"{PLAYER}\n")

        # The staged build changed after the launcher's own check: the system program checks it again itself.
        folder(staging, PLAYER, 0o700)
        context = ssl.create_default_context(cafile=str(self.data / "tls" / "root.pem"))
        with urllib.request.urlopen("https://127.0.0.1:8443/api/v1/launcher/version", context=context,
                                    timeout=TIMEOUT) as answer:
            (staging / "launcher-version.json").write_bytes(answer.read())
        served = self.served_build.read_bytes()
        (staging / "varnop-launcher-update.exe").write_bytes(b"#!/bin/sh\nid\n".ljust(len(served), b"#"))
        listing = sorted(os.listdir(installed))
        code, errors = self.system_program(staging, job="update-launcher", program=system)
        self.assertEqual(code, 1, errors)
        self.assertIn("обновление лаунчера не прошло проверку: контрольная сумма не совпала", errors)
        self.assertEqual((launcher.read_bytes(), aside.read_bytes()), (served, old))
        self.assertEqual(sorted(os.listdir(installed)), listing)

    def test_5_the_system_program_takes_a_staging_folder_only_as_a_plain_folder(self):
        linked = self.root / "linked-staging"
        linked.symlink_to(folder(self.root / "staging", PLAYER))
        cases = [(linked, f"в пути папки обновления лаунчера есть ссылка: {linked}"),
                 (Path("relative"), "папка обновления лаунчера указана не полным путём: relative")]
        for given, refusal in cases:
            with self.subTest(folder=str(given)):
                code, errors = self.system_program(given, job="update-launcher")
                self.assertEqual((code, errors.strip().splitlines()[-1]), (1, refusal))

if __name__ == "__main__":
    unittest.main(verbosity=2)
