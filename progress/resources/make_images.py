#!/usr/bin/env python3
"""Writes the plug-in's two pictures: the failure pop-up's skin and the window icon."""
import struct
import zlib


def png(path, width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        out.write(chunk(b"IEND", b""))


def skin(x, y, w=240, h=120):
    if x in (0, w - 1) or y in (0, h - 1):
        return (40, 70, 130, 255)          # frame
    if y < 30:
        t = y / 30
        return (int(50 + 40 * t), int(90 + 50 * t), int(170 + 40 * t), 255)  # title band
    t = (y - 30) / (h - 30)
    return (int(250 - 20 * t), int(252 - 18 * t), 255, 255)  # body


def icon(x, y, n=32):
    cx = cy = (n - 1) / 2
    d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
    if d > 15:
        return (0, 0, 0, 0)
    if d > 13:
        return (30, 60, 120, 255)
    if 12 <= y <= 19 and 7 <= x <= 24:   # an arrow's shaft
        return (255, 255, 255, 255)
    if x > 18 and abs(y - cy) < (26 - x):  # and its head
        return (255, 255, 255, 255)
    return (60, 120, 210, 255)


png("IDB_BG_POPUP.png", 240, 120, skin)
png("IDI_ICON_QM.png", 32, 32, icon)
