#!/usr/bin/env python3
"""The Authenticode check of the programs the launcher starts as administrator, under Wine. A Microsoft-signed
stand-in is not to be had here, so the test signs its own: a root and two code-signing certificates
(organisations "Varnok Test Installers", the dev deployment's installer signer, and "Someone Else") made with
openssl, the stand-in signed with osslsigncode, one signed copy changed after signing. The root is trusted in
this test's own Wine prefix only (installer_trust_checks.exe adds it there), which is made afresh each run.

Environment: VARNOK_WINDOWS_BUILD (the Windows build folder).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from wine_desktop import make_prefix

WINDOWS_BUILD = Path(os.environ["VARNOK_WINDOWS_BUILD"])
CHECKS = WINDOWS_BUILD / "tests" / "installer_trust_checks.exe"
STAND_IN = WINDOWS_BUILD / "tests" / "record-launch.exe"
TIMEOUT = 300


def windows_path(path):
    """The path as a Wine program sees it: Z: is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)


def make_signing_files(work):
    """root.der, and the stand-in: unsigned.exe, signed.exe, tampered.exe (signed, then a byte of its code
    changed), other-signer.exe."""
    (work / "code.cnf").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                   "extendedKeyUsage=codeSigning\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem",
        "-days", "2", "-subj", "/O=Varnok Test Root/CN=Varnok Test Root",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
    run("openssl", "x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der", cwd=work)
    shutil.copyfile(STAND_IN, work / "unsigned.exe")
    for name, organisation in (("signed", "Varnok Test Installers"), ("other-signer", "Someone Else")):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/O={organisation}/CN={organisation}", cwd=work)
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "root.pem", "-CAkey", "root.key",
            "-CAcreateserial", "-days", "2", "-extfile", "code.cnf", "-out", f"{name}.pem", cwd=work)
        run("osslsigncode", "sign", "-certs", f"{name}.pem", "-key", f"{name}.key", "-h", "sha256",
            "-n", "stand-in", "-in", "unsigned.exe", "-out", f"{name}.exe", cwd=work)
    signed = bytearray((work / "signed.exe").read_bytes())
    code = signed.index(b"\x00" * 16, 0x400)  # padding inside the first section: the program still runs
    signed[code] ^= 0xFF
    (work / "tampered.exe").write_bytes(bytes(signed))


class SignedInstallers(unittest.TestCase):
    def test_checks_under_wine(self):
        work = Path(tempfile.mkdtemp(prefix="varnok-trust-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        make_signing_files(work)
        prefix = WINDOWS_BUILD / "wineprefix-trust"
        shutil.rmtree(prefix, ignore_errors=True)  # the test's root must not outlive it
        env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                   VARNOK_TRUST_DIR=windows_path(work))
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, timeout=TIMEOUT)
        make_prefix(env)
        result = subprocess.run(["wine", CHECKS], env=env, capture_output=True, timeout=TIMEOUT)
        output = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, output + result.stderr.decode("utf-8", "replace"))
        self.assertIn("[  PASSED  ] 4 tests", output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
