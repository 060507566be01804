#!/usr/bin/env python3
"""Draws the three bitmaps the program keeps by name (the progress bar's filled and empty images
and the progress dialogs' background) as PNG files in this folder. The look is ours."""
import struct
import zlib
from pathlib import Path


def png(path, width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                           + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


here = Path(__file__).parent
# Filled bar: a blue band, lighter at the top.
png(here / "IDB_BMP_PROGRESS.png", 320, 16, lambda x, y: mix((0x7f, 0xb2, 0xe8), (0x24, 0x4f, 0x84), y / 15))
# Empty bar: pale grey with a darker rim.
png(here / "IDB_BMP_PROGRESS_EMPTY.png", 320, 16,
    lambda x, y: (0x9a, 0xa4, 0xae) if y in (0, 15) or x in (0, 319) else (0xe6, 0xea, 0xee))
# Background: a title strip 26 pixels high over a light body, with a frame.
def background(x, y):
    if x in (0, 379) or y in (0, 119):
        return (0x18, 0x35, 0x58)
    if y < 26:
        return (0x24, 0x4f, 0x84)
    return mix((0xdc, 0xe8, 0xf4), (0xf4, 0xf6, 0xf8), (y - 26) / 93)
png(here / "IDB_UPDATE_DLG_BG.png", 380, 120, background)
