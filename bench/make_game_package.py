#!/usr/bin/env python3
"""Writes a game package for install_vs_peers.sh: a zip of about MIB MiB holding ENTRIES
files below torvex/ (100 to a folder, folders stored as entries, the demo's Editor.exe and
version.txt on top). Three files in four are text-like data (16 symbols, deflated to about
60 %), every fourth is noise stored as it is, as already compressed assets are. Sizes vary
from 0.2 to 1.8 times the mean. Prints "<files> <unpacked bytes>" for the checks.

    make_game_package.py OUT.zip MIB ENTRIES
"""
import os
import random
import sys
import zipfile
import zlib

out, mib, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(16)
noise = os.urandom(64 << 20)
text = noise.translate(bytes(b"abcdefghij klmno"[i % 16] for i in range(256)))
ratio = len(zlib.compress(text[: 4 << 20], 1)) / (4 << 20)
mean = (mib << 20) / max(entries, 1) / (0.25 + 0.75 * ratio)
files, unpacked = 0, 0


def add(zf, name, data, stored=False):
    info = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))
    info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    zf.writestr(info, data, compresslevel=1)


with zipfile.ZipFile(out, "w", allowZip64=True) as zf:
    for folder in ["torvex/", "torvex/data/"]:
        zf.writestr(zipfile.ZipInfo(folder, (2023, 11, 14, 22, 13, 20)), b"")
    add(zf, "torvex/Editor.exe", b'#!/bin/sh\necho "vellarena demo editor 2.0" "$@"\n')
    add(zf, "torvex/version.txt", b"2.0.0.1\n")
    files, unpacked = 2, len(b'#!/bin/sh\necho "vellarena demo editor 2.0" "$@"\n') + 8
    for i in range(entries):
        if i % 100 == 0:
            zf.writestr(zipfile.ZipInfo(f"torvex/data/d{i // 100:04d}/",
                                        (2023, 11, 14, 22, 13, 20)), b"")
        size = int(mean * rng.uniform(0.2, 1.8))
        pool = noise if i % 4 == 3 else text
        start = rng.randrange(0, len(pool) - size) if size < len(pool) else 0
        data = pool[start:start + size]
        add(zf, f"torvex/data/d{i // 100:04d}/f{i:06d}.bin", data, stored=pool is noise)
        files, unpacked = files + 1, unpacked + len(data)
print(files, unpacked)
