#!/usr/bin/env python3
"""What a player downloads, under Wine: the release signed with a test certificate made here, its installer
run silently in a Wine prefix of this test's own (an older version first, then this one over it), the
installed launcher's self-update in Program Files, the silent uninstaller, and the launcher's start at the
installer's end through the desktop's Explorer.

Environment: as wine_journey_test.py (VARNOK_WINDOWS_BUILD, VARNOK_DEVSERVICE_BIN, VARNOK_DEVSERVICE_DATA);
the local service runs on the development ports for the self-update.
"""

import getpass
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from wine_journey_test import HELPERS, TIMEOUT, WINDOWS_BUILD, Service, text_of, wait_for, windows_path
from wine_desktop import make_prefix, start_display
from wine_test_program import run_wine

ROOT = Path(__file__).resolve().parents[2]
PREFIX = WINDOWS_BUILD / "wineprefix-installer"
WINE_ENV = dict(os.environ, WINEPREFIX=str(PREFIX), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                LC_ALL="C.UTF-8")
DRIVE_C = PREFIX / "drive_c"
INSTALLED = DRIVE_C / "Program Files" / "Varnok"
INSTALLED_WINDOWS_PATH = "C:\\Program Files\\Varnok\\"  # the installed programs run by the path a player's do
START_MENU_ENTRY = DRIVE_C / "ProgramData/Microsoft/Windows/Start Menu/Programs/MTA Varnok.lnk"
DESKTOP_ENTRY = DRIVE_C / "users/Public/Desktop/MTA Varnok.lnk"
APPDATA = DRIVE_C / "users" / getpass.getuser() / "AppData/Roaming"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnok"
LAUNCHER_KEY = r"HKLM\Software\Varnok"
LAUNCHER_MACHINE_DATA = DRIVE_C / "ProgramData" / "Varnok"
GAME_KEY = r"HKLM\SOFTWARE\WOW6432Node\Multi Theft Auto: San Andreas All\1.7"
VERSION = next(line.split('"')[1] for line in (ROOT / "launcher/app/config/version.h").read_text().splitlines()
               if "Version =" in line)
OLD_VERSION = "0.9.0"


def checked(command, done, check):
    if check and done.returncode != 0:
        raise AssertionError(f"{command} failed ({done.returncode}):\n{done.stdout.decode(errors='replace')}"
                             f"{done.stderr.decode(errors='replace')}")
    return done


def run(command, env=None, check=True):
    return checked(command, subprocess.run(command, capture_output=True, env=env, timeout=TIMEOUT), check)


def wine(*command, check=True):
    return checked(command, run_wine(command, WINE_ENV, timeout=TIMEOUT), check)


def registry(key):
    """The values of a registry key in the prefix, as {name: text}; None when the key does not exist."""
    done = wine("reg", "query", key, check=False)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def started_processes(trace):
    """The process starts in a Wine trace of the "process" channel with process ids (WINEDEBUG=+pid,+process):
    (id of the process that started it, its command line as Wine printed it, the new process's id)."""
    asked, starts = {}, []
    for line in trace.splitlines():
        found = re.match(r"([0-9a-f]+):([0-9a-f]+):trace:process:CreateProcessInternalW (.*)", line)
        if not found:
            continue
        process, thread, text = found.groups()
        started = re.fullmatch(r"started process pid ([0-9a-f]+) tid [0-9a-f]+", text)
        if started and (process, thread) in asked:
            starts.append((process, asked.pop((process, thread)), started.group(1).zfill(4)))
        elif text.startswith("app "):
            asked[(process, thread)] = text
    return starts


def make_test_certificates(folder, name):
    """A root and a code-signing certificate it issued, made now: the release team's own never enter the tests."""
    root_key, root, key, request, cert = (folder / f"{name}-{part}" for part in
                                          ("root.key", "root.pem", "signer.key", "signer.csr", "signer.pem"))
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_key, "-out", root,
         "-days", "2", "-subj", f"/CN={name} Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
         "-subj", f"/CN={name} Test Publisher/O={name}"])
    extensions = folder / f"{name}-signer.ext"
    extensions.write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=codeSigning\n")
    run(["openssl", "x509", "-req", "-in", request, "-CA", root, "-CAkey", root_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", extensions])
    return {"VARNOK_SIGNING_CERT": str(cert), "VARNOK_SIGNING_KEY": str(key), "VARNOK_SIGNING_ROOT": str(root)}


def verifies(path, root):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", root, "-in", path], capture_output=True,
                          timeout=TIMEOUT).returncode == 0


@unittest.skipUnless((WINDOWS_BUILD / "varnok-launcher.exe").exists(), "varnok-launcher.exe is not built (no WebView2 SDK)")
class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when this set-up fails, and nothing started here keeps the test's output
        # open (a display left behind held ctest waiting for the test's end until its time limit).
        cls.tmp = tempfile.TemporaryDirectory(prefix="varnok-installer-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.work = Path(cls.tmp.name)
        # A display for the stand-in of a running launcher, whose window the installer finds and closes.
        WINE_ENV["DISPLAY"] = start_display("1024x768", cls.addClassCleanup)
        cls.addClassCleanup(subprocess.run, ["wineserver", "-w"], env=WINE_ENV, timeout=TIMEOUT)
        cls.signing = make_test_certificates(cls.work, "Varnok")
        cls.release = cls.work / "release"
        signing_env = dict(os.environ, **cls.signing)
        cls.installer = Path(run([ROOT / "scripts/release-windows", WINDOWS_BUILD, cls.release],
                                 env=signing_env).stdout.decode().strip())
        cls.old_installer = Path(run([ROOT / "scripts/installer-windows", "--version", OLD_VERSION,
                                      cls.release / "Varnok", cls.work / "old"]).stdout.decode().strip())
        # The prefix outlives a run: start from one where nothing of ours is installed.
        make_prefix(WINE_ENV)
        shutil.rmtree(INSTALLED, ignore_errors=True)
        for entry in (START_MENU_ENTRY, DESKTOP_ENTRY):
            entry.unlink(missing_ok=True)
        for key in (UNINSTALL_KEY, LAUNCHER_KEY, GAME_KEY):
            wine("reg", "delete", key, "/f", check=False)
        shutil.rmtree(APPDATA / "Varnok", ignore_errors=True)
        shutil.rmtree(LAUNCHER_MACHINE_DATA, ignore_errors=True)

    def start_running_launcher(self, *args):
        """The stand-in of a running launcher at the launcher's place, once its window is up."""
        launcher = INSTALLED / "varnok-launcher.exe"
        shutil.copy(HELPERS / "launcher-window.exe", launcher)
        running = subprocess.Popen(["wine", INSTALLED_WINDOWS_PATH + launcher.name, *args], env=WINE_ENV,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: running.poll() is None and running.kill())
        wait_for("the launcher's window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^MTA Varnok$"], env=WINE_ENV, capture_output=True).returncode == 0)
        return running

    def install(self, installer):
        wine(installer, "/S")
        # The installer's own children (none expected) and Wine's services settle before anything is read.
        subprocess.run(["wineserver", "-w"], env=WINE_ENV, timeout=TIMEOUT)

    def test_release_signatures_verify_against_the_test_root_only(self):
        root = self.signing["VARNOK_SIGNING_ROOT"]
        signed = [self.release / f"Varnok/{name}" for name in ("varnok-launcher.exe", "varnok-system.exe", "varnok-ops.exe")]
        signed.append(self.installer)
        other_root = make_test_certificates(self.work, "Other")["VARNOK_SIGNING_ROOT"]
        for path in signed:
            with self.subTest(path.name):
                self.assertTrue(verifies(path, root))
                self.assertFalse(verifies(path, other_root), "verified against a root that did not issue it")
                changed = self.work / f"changed-{path.name}"
                data = bytearray(path.read_bytes())
                data[len(data) // 2] ^= 0x01
                changed.write_bytes(data)
                self.assertFalse(verifies(changed, root), "a changed byte still verifies")

    def test_signing_refuses_missing_or_repository_certificates(self):
        target = self.work / "unsigned.exe"
        shutil.copy(WINDOWS_BUILD / "varnok-ops.exe", target)
        cases = [
            ("no certificate", {}, "no signing certificate"),
            ("a key git tracks", {"VARNOK_SIGNING_CERT": self.signing["VARNOK_SIGNING_CERT"],
                                  "VARNOK_SIGNING_KEY": str(ROOT / "README.md")}, "is in the repository"),
            ("another root", dict(self.signing, VARNOK_SIGNING_ROOT="/etc/ssl/certs/ca-certificates.crt"),
             "does not verify"),
        ]
        for name, values, message in cases:
            with self.subTest(name):
                env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_SIGNING_")}
                done = run([ROOT / "scripts/sign-windows", target], env=dict(env, **values), check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr.decode())
                self.assertEqual(target.read_bytes(), (WINDOWS_BUILD / "varnok-ops.exe").read_bytes())

    def test_install_update_self_update_and_uninstall(self):
        # An older version, then the player's data beside it: settings, a game folder and the game's registry.
        self.install(self.old_installer)
        self.assertEqual(registry(UNINSTALL_KEY)["DisplayVersion"], OLD_VERSION)
        settings = APPDATA / "Varnok" / "launcher_config.json"
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text(json.dumps({"game_folder": "C:\\Games\\MTA"}))
        game = DRIVE_C / "Games" / "MTA"
        game.mkdir(parents=True, exist_ok=True)
        (game / "gta_sa.exe").write_bytes(b"game")
        wine("reg", "add", GAME_KEY, "/v", "InstallDir", "/d", "C:\\Games\\MTA", "/f")
        wine("reg", "add", LAUNCHER_KEY, "/v", "Serial", "/t", "REG_DWORD", "/d", "7", "/f")
        LAUNCHER_MACHINE_DATA.mkdir(parents=True, exist_ok=True)
        (LAUNCHER_MACHINE_DATA / "launcher_update.bat").write_text("@echo off\n")

        # This version over it: the files are the release's, the player's data stays.
        self.install(self.installer)
        for name in ("varnok-launcher.exe", "varnok-system.exe", "varnok-ops.exe", "WebView2Loader.dll",
                     "licenses/openssl.txt"):
            self.assertEqual((INSTALLED / name).read_bytes(), (self.release / "Varnok" / name).read_bytes(), name)
        self.assertTrue(verifies(INSTALLED / "uninstall.exe", self.signing["VARNOK_SIGNING_ROOT"]))
        self.assertTrue(START_MENU_ENTRY.is_file())
        self.assertTrue(DESKTOP_ENTRY.is_file())
        entry = registry(UNINSTALL_KEY)
        expected = {
            "DisplayName": "MTA Varnok", "Publisher": "Varnok", "DisplayVersion": VERSION,
            "DisplayIcon": r"C:\Program Files\Varnok\varnok-launcher.exe,0",
            "InstallLocation": r"C:\Program Files\Varnok",
            "UninstallString": r'"C:\Program Files\Varnok\uninstall.exe"',
            "QuietUninstallString": r'"C:\Program Files\Varnok\uninstall.exe" /S',
        }
        self.assertEqual({name: entry.get(name) for name in expected}, expected)
        # "Apps and features" shows the size in KiB: the installed files' (rounded per file, so within a few).
        installed_kib = sum(p.stat().st_size for p in INSTALLED.rglob("*") if p.is_file()) / 1024
        self.assertAlmostEqual(int(entry["EstimatedSize"], 16), installed_kib, delta=20)
        self.assertEqual(json.loads(settings.read_text()), {"game_folder": "C:\\Games\\MTA"})

        # A running launcher that closes when asked is closed, and its executable replaced.
        running = self.start_running_launcher()
        self.install(self.installer)
        self.assertIsNotNone(running.poll(), "the running launcher was not closed")
        self.assertEqual((INSTALLED / "varnok-launcher.exe").read_bytes(),
                         (self.release / "Varnok/varnok-launcher.exe").read_bytes())

        greeting = wine(INSTALLED_WINDOWS_PATH + "varnok-ops.exe", "Greet", '"Мир"')
        self.assertEqual(greeting.stdout.decode("utf-8").strip(), '"Hello Мир, It\'s show time!"')

        self.self_update_replaces_the_installed_launcher()

        # The silent uninstaller copies itself into the temporary folder and ends; its copy removes the rest,
        # after ending a launcher that does not close when asked.
        running = self.start_running_launcher("--stay")
        wine(INSTALLED_WINDOWS_PATH + "uninstall.exe", "/S")
        subprocess.run(["wineserver", "-w"], env=WINE_ENV, timeout=TIMEOUT)
        self.assertIsNotNone(running.poll(), "the running launcher was not ended")
        self.assertFalse(INSTALLED.exists(), sorted(p.name for p in INSTALLED.iterdir()) if INSTALLED.exists() else "")
        self.assertFalse(START_MENU_ENTRY.exists())
        self.assertFalse(DESKTOP_ENTRY.exists())
        self.assertIsNone(registry(UNINSTALL_KEY))
        self.assertIsNone(registry(LAUNCHER_KEY))
        self.assertFalse(LAUNCHER_MACHINE_DATA.exists())
        self.assertEqual(registry(GAME_KEY).get("InstallDir"), "C:\\Games\\MTA")
        self.assertEqual((game / "gta_sa.exe").read_bytes(), b"game")
        self.assertEqual(json.loads(settings.read_text()), {"game_folder": "C:\\Games\\MTA"})

    def test_the_installer_ends_by_starting_the_launcher_through_the_desktop(self):
        """The installer runs elevated; the launcher it starts at its end must not. With /LAUNCH the silent
        installer does what its finish page does: it has Explorer start the launcher, and Explorer starts it as a
        double click would. The launcher here is record-launch.exe, so its start can be read back; Wine's trace of
        process starts tells who started whom (every program runs elevated under Wine: the token itself only
        real Windows can show)."""
        package = self.work / "stand-in-package"
        shutil.copytree(self.release / "Varnok", package)
        shutil.copy(HELPERS / "record-launch.exe", package / "varnok-launcher.exe")
        installer = Path(run([ROOT / "scripts/installer-windows", package, self.work / "stand-in"]).stdout.decode().strip())
        record = INSTALLED / "varnok-launcher.exe.record"
        self.addCleanup(lambda: INSTALLED.exists() and wine(INSTALLED_WINDOWS_PATH + "uninstall.exe", "/S", check=False))
        self.addCleanup(record.unlink, missing_ok=True)

        # Without /LAUNCH a silent install starts nothing (Wine's server has waited for every program to end).
        self.install(installer)
        self.assertTrue((INSTALLED / "varnok-system.exe").is_file())
        self.assertFalse(record.exists(), text_of(record))

        trace_file = self.work / "installer-trace.txt"
        with open(trace_file, "wb") as trace_out:
            subprocess.run(["wine", installer, "/S", "/LAUNCH"], env=dict(WINE_ENV, WINEDEBUG="+pid,+process"),
                           stdout=subprocess.DEVNULL, stderr=trace_out, timeout=TIMEOUT, check=True)
        subprocess.run(["wineserver", "-w"], env=WINE_ENV, timeout=TIMEOUT)
        wait_for("the launcher's start", lambda: text_of(record).endswith("end\n"))
        self.assertEqual(text_of(record).splitlines()[:3], [
            'cmdline "C:\\Program Files\\Varnok\\varnok-launcher.exe"', "argc 1",
            "arg C:\\Program Files\\Varnok\\varnok-launcher.exe"])

        starts = started_processes(trace_file.read_text(errors="replace"))
        launcher_starts = [start for start in starts if "varnok-launcher.exe" in start[1]]
        explorer = [start for start in launcher_starts if "explorer.exe" in start[1]]
        self.assertEqual(len(explorer), 1, launcher_starts)
        installer_process, command, explorer_process = explorer[0]
        self.assertIn(r'cmdline L"\"C:\\windows\\explorer.exe\" \"C:\\Program Files\\Varnok\\varnok-launcher.exe\""',
                      command)
        # The launcher itself is started once, by that Explorer: never by the installer.
        self.assertEqual([start[0] for start in launcher_starts if start not in explorer], [explorer_process],
                         launcher_starts)
        self.assertNotEqual(installer_process, explorer_process)

    def self_update_replaces_the_installed_launcher(self):
        """The window needs a WebView2 runtime Wine lacks; the self-update is the core's, which varnok-ops.exe runs:
        put at the launcher's place in Program Files, it replaces itself there with what the service serves."""
        launcher = INSTALLED / "varnok-launcher.exe"
        shutil.copy(INSTALLED / "varnok-ops.exe", launcher)
        data = self.work / "service"
        data.mkdir()
        client = self.work / "client"
        (client / "MTA").mkdir(parents=True)
        (client / "gta_sa.exe").write_bytes(b"client")
        service = Service(data, client, self.work / "devservice.log")
        try:
            appdata, temp = self.work / "appdata", self.work / "temp"
            appdata.mkdir()
            temp.mkdir()
            done = wine(HELPERS / "with-environment.exe", f"APPDATA={windows_path(appdata)}",
                        f"TEMP={windows_path(temp)}", f"TMP={windows_path(temp)}", "--",
                        INSTALLED_WINDOWS_PATH + launcher.name,
                        "PerformLauncherUpdate", check=False)
            self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
            record = INSTALLED / "varnok-launcher.exe.record"
            wait_for("the new launcher's start", lambda: text_of(record).endswith("end\n"))
            self.assertEqual(launcher.read_bytes(), (HELPERS / "record-launch.exe").read_bytes())
            # The replaced launcher stays aside until the next start (the uninstaller removes it too).
            self.assertEqual((INSTALLED / "varnok-launcher.old.exe").read_bytes(),
                             (INSTALLED / "varnok-ops.exe").read_bytes())
        finally:
            service.stop()
        record.unlink()


if __name__ == "__main__":
    unittest.main(verbosity=2)
