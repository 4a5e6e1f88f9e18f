#!/usr/bin/env python3
"""The programs take the DLLs they load from the system folder only.

- Read from their images: they import nothing at start beyond kernel32, the C runtime, advapi32 and ws2_32
  (everything else is delay-loaded after the program has restricted the search), and their load configuration
  carries the dependent-load flag LOAD_LIBRARY_SEARCH_SYSTEM32 where the loader finds it.
- Under Wine: DLLs planted beside a copy of varnok-ops.exe under system DLLs' names (version.dll among them,
  which Wine's own user32 imports) are not loaded, while Wine is told to prefer such a DLL to its own and a
  program that restricts nothing does load it.

Arguments: the programs whose images are read. Environment: VARNOK_OPS, VARNOK_PLANTED_DLL (the stand-in that
leaves a mark when loaded), VARNOK_LOAD_LIBRARY (the unrestricted program), WINEPREFIX.
"""

import os
import shutil
import subprocess
import tempfile
import struct
import sys
import unittest
from pathlib import Path

PROGRAMS = [Path(p) for p in sys.argv[1:]]
SYSTEM32_ONLY = 0x800
# On the system's known-DLL list, and importing nothing that is not, on Windows and under Wine alike.
LOADED_AT_START = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "ws2_32.dll"}
PLANTED = ["version.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "wintrust.dll"]
LOAD_CONFIG = 10
DEPENDENT_LOAD_FLAGS = 0x4E  # in a 64-bit IMAGE_LOAD_CONFIG_DIRECTORY


def read_image(path):
    """The DLLs `path` imports and its dependent-load flags (None when the loader finds no load configuration)."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", f"{path} is not a PE image"
    sections_count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B, f"{path} is not a 64-bit image"
    directories = optional + 112
    sections = [struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i) for i in range(sections_count)]

    def offset(rva):
        for _, size, address, raw_size, raw in sections:
            if address <= rva < address + max(size, raw_size):
                return rva - address + raw
        raise AssertionError(f"RVA {rva:#x} lies in no section of {path}")

    def directory(index):
        return struct.unpack_from("<II", data, directories + 8 * index)

    imports = []
    rva, _ = directory(1)
    at = offset(rva)
    while True:
        name_rva = struct.unpack_from("<I", data, at + 12)[0]
        if name_rva == 0:
            break
        name = data[offset(name_rva):].split(b"\0", 1)[0].decode("ascii").lower()
        imports.append(name)
        at += 20
    rva, _ = directory(LOAD_CONFIG)
    if rva == 0:
        return imports, None
    config = offset(rva)
    size = struct.unpack_from("<I", data, config)[0]
    if size < DEPENDENT_LOAD_FLAGS + 2:
        return imports, None
    return imports, struct.unpack_from("<H", data, config + DEPENDENT_LOAD_FLAGS)[0]


class DllSearch(unittest.TestCase):
    def test_images_take_their_imports_from_the_system_folder_only(self):
        self.assertTrue(PROGRAMS)
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                imports, flags = read_image(program)
                self.assertEqual(set(imports) - LOADED_AT_START, set())
                self.assertIsNotNone(flags, "no load configuration with dependent-load flags")
                self.assertEqual(flags, SYSTEM32_ONLY)

    def test_dlls_planted_beside_the_program_are_not_loaded(self):
        folder = Path(tempfile.mkdtemp(prefix="varnok-planted-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        ops = folder / "varnok-ops.exe"
        shutil.copy(os.environ["VARNOK_OPS"], ops)
        shutil.copy(os.environ["VARNOK_LOAD_LIBRARY"], folder / "load-library.exe")
        for name in PLANTED:
            shutil.copy(os.environ["VARNOK_PLANTED_DLL"], folder / name)
        # Wine takes its own build of a system DLL over a file of that name unless told otherwise.
        env = dict(os.environ, WINEDLLOVERRIDES="mscoree,mshtml=;" + ",".join(n[:-4] for n in PLANTED) + "=n,b")

        def wine(*command):
            with tempfile.TemporaryFile() as output:  # Wine's services may inherit it: not a pipe
                code = subprocess.run(["wine", *map(str, command)], env=env, stdout=output,
                                      stderr=subprocess.STDOUT, timeout=120).returncode
                output.seek(0)
                return code, output.read().decode("utf-8", "replace")

        def marks():
            return sorted(p.name for p in folder.glob("*.loaded"))

        # The fixture works: a program that restricts nothing takes the planted DLL.
        code, out = wine(folder / "load-library.exe", "version.dll")
        self.assertEqual(code, 0, out)
        self.assertEqual(marks(), ["version.dll.loaded"], out)
        (folder / "version.dll.loaded").unlink()

        # An operation that loads the cryptography, network and trust DLLs: it runs to its own answer (the
        # service is not there), and no planted DLL was loaded on the way.
        code, out = wine(ops, "CheckLauncherUpdate")
        self.assertIn("не удалось проверить обновления лаунчера", out)
        self.assertEqual(marks(), [])
        code, out = wine(ops, "GetDownloadThreads")
        self.assertEqual(code, 0, out)
        self.assertEqual(marks(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
