#!/usr/bin/env python3
"""delay_import_lib.py NM DLLTOOL IMPORT_LIB DLL OUTPUT: writes a delay-load import library for DLL with the
functions IMPORT_LIB (MinGW-w64's import library for it) lists. A program linked against it loads DLL on its
first call into it, through LoadLibrary with the process's default DLL directories, not when it starts.
Data exports, which cannot be delay-loaded, are left out."""

import subprocess
import sys
import tempfile
from pathlib import Path

nm, dlltool, import_lib, dll, output = sys.argv[1:6]
symbols = subprocess.run([nm, import_lib], check=True, capture_output=True, text=True).stdout
code, imported = set(), set()
for line in symbols.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] == "T":
        code.add(parts[2])
    elif len(parts) == 3 and parts[1] == "I" and parts[2].startswith("__imp_"):
        imported.add(parts[2][len("__imp_"):])
functions = sorted(code & imported)
if not functions:
    sys.exit(f"{import_lib} lists no function")
Path(output).parent.mkdir(parents=True, exist_ok=True)
with tempfile.TemporaryDirectory() as work:
    definition = Path(work) / "exports.def"
    definition.write_text(f"LIBRARY {dll}\nEXPORTS\n" + "".join(f"  {name}\n" for name in functions))
    subprocess.run([dlltool, "--input-def", definition, "--dllname", dll, "--output-delaylib", output], check=True)
