#!/usr/bin/env python3
"""Turns bench/run's result files (one per tool, "key value" lines) into bench/RESULTS.md: per
protocol, each workload's figure for every tool and its ratio to Quillmap's."""
import datetime
import os
import platform
import sys

results, big_mib, list_files, small_files, write_mib, fio_seconds = sys.argv[1:7]
ROWS = [
    ("read_cold", f"cold sequential read of {big_mib} MiB (s)", False),
    ("read_warm", "the same read again (s)", False),
    ("ls_cold", f"`ls -l` of {list_files} files, cold (s)", False),
    ("ls_warm", f"`ls -l` of {list_files} files, warm (s)", False),
    ("small_write", f"{small_files} files of 4 KiB written and on the server (s)", False),
    ("big_write", f"{write_mib} MiB written and on the server (s)", False),
    ("rand_iops", f"random 4 KiB reads, fio {fio_seconds} s (IOPS, higher is better)", True),
    ("memory_kib", "peak memory of the client programs (MiB)", False),
    ("requests", "requests the server saw", False),
]
GROUPS = [
    ("WebDAV (Apache mod_dav)", ["quillmap-dav", "rclone-full-dav", "rclone-off-dav", "davfs2", "curl-dav"]),
    ("FTP (vsftpd)", ["quillmap-ftp", "rclone-full-ftp", "curl-ftp"]),
]
NAMES = {
    "quillmap-dav": "Quillmap", "quillmap-ftp": "Quillmap", "rclone-full-dav": "rclone full",
    "rclone-off-dav": "rclone off", "rclone-full-ftp": "rclone full", "davfs2": "davfs2",
    "curl-dav": "curl", "curl-ftp": "curl",
}


def load(tool):
    path = os.path.join(results, tool)
    values = {}
    if os.path.exists(path):
        for line in open(path):
            key, _, value = line.strip().partition(" ")
            values[key] = value
    return values


def number(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def cell(key, value, base, higher_better):
    v = number(value)
    if v is None:
        return value or "–"
    shown = f"{v / 1024:.0f}" if key == "memory_kib" else (f"{v:.0f}" if key in ("rand_iops", "requests") else f"{v:.2f}")
    b = number(base)
    if b is None or b == 0 or v == 0:
        return shown
    # The ratio says how many times better Quillmap is (>1) or worse (<1) on this row.
    ratio = v / b if not higher_better else b / v
    return f"{shown} ({ratio:.2f}×)"


print("# Benchmark results\n")
print(f"One run of `bench/run` on {datetime.date.today()}, {platform.machine()}, {os.cpu_count()} cores, "
      "servers and clients on 127.0.0.1. Each cell: the figure, then in brackets the tool's figure over "
      "Quillmap's (for IOPS, Quillmap's over the tool's): above 1× Quillmap does better, below 1× worse. "
      "\"–\": not measured for that tool (curl has no cache and no file system).\n")
for title, tools in GROUPS:
    data = {t: load(t) for t in tools}
    if all(not d for d in data.values()):
        continue
    print(f"## {title}\n")
    print("| workload | " + " | ".join(NAMES[t] for t in tools) + " |")
    print("|---" * (len(tools) + 1) + "|")
    base = data[tools[0]]
    for key, label, higher in ROWS:
        cells = []
        for t in tools:
            if "mount_failed" in data[t]:
                cells.append("mount failed")
            else:
                cells.append(cell(key, data[t].get(key), base.get(key), higher) if t != tools[0] else cell(key, data[t].get(key), None, higher))
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
