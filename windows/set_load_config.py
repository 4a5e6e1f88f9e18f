#!/usr/bin/env python3
"""set_load_config.py NM PROGRAM: points the image's load configuration entry at its `_load_config_used`.

Debian 12's GNU ld (binutils 2.40) links the structure into the image but leaves the data directory entry that
tells the loader where it is empty, so the loader would never read its dependent-load flags. Runs after each
link of a program that carries one; fails when the program has none.
"""

import struct
import subprocess
import sys

nm, program = sys.argv[1:3]
symbols = subprocess.run([nm, program], check=True, capture_output=True, text=True).stdout
address = next((int(line.split()[0], 16) for line in symbols.splitlines() if line.endswith(" _load_config_used")), None)
if address is None:
    sys.exit(f"{program} has no _load_config_used")

with open(program, "r+b") as image:
    data = bytearray(image.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        sys.exit(f"{program} is not a 64-bit image")
    rva = address - struct.unpack_from("<Q", data, optional + 24)[0]
    sections_count = struct.unpack_from("<H", data, pe + 6)[0]
    section_table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    offset = None
    for i in range(sections_count):
        size, start, raw_size, raw = struct.unpack_from("<IIII", data, section_table + 40 * i + 8)
        if start <= rva < start + max(size, raw_size):
            offset = rva - start + raw
    if offset is None:
        sys.exit(f"_load_config_used of {program} lies in no section")
    size = struct.unpack_from("<I", data, offset)[0]
    struct.pack_into("<II", data, optional + 112 + 8 * 10, rva, size)
    image.seek(0)
    image.write(data)
