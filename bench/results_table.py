#!/usr/bin/env python3
"""Turns bench/run's result files (one per tool, "key value" lines, a line per round) into
bench/RESULTS.md: per protocol, straight to the server and through the relay, each workload's median
over the rounds for every tool, its spread and its ratio to Quillmap's median; then the machine's
load as each tool's round began."""
import datetime
import os
import platform
import statistics
import sys

results, big_mib, list_files, small_files, write_mib, fio_seconds, fio_write_mib = sys.argv[1:8]
relay_mib, relay_rtt_ms, relay_mbit = (sys.argv[8:11] + ["128", "20", "100"][len(sys.argv[8:11]):])


def untar_tree():
    """The untar rows' source tree as bench/run made it: its entries, files and bytes."""
    path = os.path.join(results, "untar")
    if not os.path.exists(path):
        return {}
    words = open(path).read().split()
    return dict(zip(words[::2], words[1::2]))


TREE = untar_tree()


def rows(read_mib, written_mib, untar=False):
    tree = f"untar (`tar -xf` as root) of a source tree of {TREE.get('entries', '?')} entries"
    return [
        ("read_cold", f"cold sequential read of {read_mib} MiB (s)", False),
        ("read_warm", "the same read again (s)", False),
        ("ls_cold", f"`ls -l` of {list_files} files, cold (s)", False),
        ("ls_warm", f"`ls -l` of {list_files} files, warm (s)", False),
        ("small_write", f"{small_files} files of 4 KiB written and on the server (s)", False),
        ("big_write", f"{written_mib} MiB written and on the server (s)", False),
        ("open_random", f"open of a {read_mib} MiB file and its first 4 KiB, cold (s)", False),
        ("rand_iops", f"random 4 KiB reads, fio {fio_seconds} s (IOPS, higher is better; after · the cold open above)", True),
        ("rand_write_mibs", f"fio verified 4 KiB random writes, {fio_write_mib} MiB (MiB/s, higher is better)", True),
    ] + ([
        ("untar", f"{tree}, until tar exits (s)", False),
        ("untar_written", f"{tree}, written and on the server (s)", False),
    ] if untar else []) + [
        ("memory_kib", "peak memory of the client programs (MiB)", False),
        ("requests", "requests the server saw", False),
    ]


STRAIGHT = rows(big_mib, write_mib, untar=True)
RELAYED = rows(relay_mib, relay_mib)
THROUGH = f" through the relay: {relay_rtt_ms} ms round trip, {relay_mbit} Mbit/s each way"
GROUPS = [
    ("WebDAV (Apache mod_dav)", STRAIGHT,
     ["quillmap-dav", "rclone-full-dav", "rclone-off-dav", "davfs2", "curl-dav", "local"]),
    ("FTP (vsftpd)", STRAIGHT, ["quillmap-ftp", "rclone-full-ftp", "curl-ftp", "local"]),
    ("WebDAV (Apache mod_dav)" + THROUGH, RELAYED,
     ["quillmap-dav-relay", "rclone-full-dav-relay", "davfs2-relay", "curl-dav-relay"]),
    ("FTP (vsftpd)" + THROUGH, RELAYED, ["quillmap-ftp-relay", "rclone-full-ftp-relay", "curl-ftp-relay"]),
]
NAMES = {
    "quillmap-dav": "Quillmap", "quillmap-ftp": "Quillmap", "rclone-full-dav": "rclone full",
    "rclone-off-dav": "rclone off", "rclone-full-ftp": "rclone full", "davfs2": "davfs2",
    "curl-dav": "curl", "curl-ftp": "curl",
}
NAMES.update({f"{tool}-relay": name for tool, name in list(NAMES.items()) if tool != "rclone-off-dav"})
NAMES["local"] = "local disk"


def load(tool):
    """Each key's values, one per round, in the order the rounds ran."""
    path = os.path.join(results, tool)
    values = {}
    if os.path.exists(path):
        for line in open(path):
            key, _, value = line.strip().partition(" ")
            values.setdefault(key, []).append(value)
    return values


def number(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def median(values):
    """The median of the rounds that gave a figure, or None when none did."""
    numbers = [n for n in map(number, values or []) if n is not None]
    return statistics.median(numbers) if numbers else None


def show(key, v):
    if key == "memory_kib":
        return f"{v / 1024:.0f}"
    return f"{v:.0f}" if key in ("rand_iops", "requests") else f"{v:.2f}"


def cell(key, values, base, higher_better):
    """The median over the rounds, its spread (lowest–highest) when rounds differ, the rounds that
    gave no figure, and the ratio of the medians against base (Quillmap's median)."""
    if not values:
        return "–"
    numbers = [n for n in map(number, values) if n is not None]
    if not numbers:
        return values[0]
    v = statistics.median(numbers)
    text = show(key, v)
    low, high = show(key, min(numbers)), show(key, max(numbers))
    if low != high:
        text += f" [{low}–{high}]"
    if len(numbers) < len(values):
        failed = [x for x in values if number(x) is None]
        text += f" ({len(failed)} of {len(values)}: {failed[0]})"
    if base is None or base == 0 or v == 0:
        return text
    # The ratio says how many times better Quillmap is (>1) or worse (<1) on this row.
    ratio = v / base if not higher_better else base / v
    return f"{text} ({ratio:.2f}×)"


print("# Benchmark results\n")
rounds = max((len(v) for t in NAMES for v in load(t).values()), default=0)
print(f"One run of `bench/run` on {datetime.date.today()}, {platform.machine()}, {os.cpu_count()} cores, "
      f"servers and clients on 127.0.0.1 (straight, or through bench/relay.py where the title says so), "
      f"{rounds} round(s) of every workload, each on a fresh mount with "
      "the server's page cache warm. Each cell: the median over the rounds, in square brackets the lowest "
      "and highest round, then in round brackets the tool's median over Quillmap's (for IOPS and MiB/s, "
      "Quillmap's over the tool's): above 1× Quillmap does better, below 1× worse. "
      "\"–\": not measured for that tool (curl has no cache and no file system). \"local disk\" "
      "unpacks the same tree into the work folder for reference (written: until `sync` returns).\n")
for title, table_rows, tools in GROUPS:
    data = {t: load(t) for t in tools}
    # The local disk alone is no group of its own.
    if all(not d for t, d in data.items() if t != "local"):
        continue
    print(f"## {title}\n")
    print("| workload | " + " | ".join(NAMES[t] for t in tools) + " |")
    print("|---" * (len(tools) + 1) + "|")
    base = data[tools[0]]
    for key, label, higher in table_rows:
        cells = []
        for t in tools:
            if "mount_failed" in data[t] and key not in data[t]:
                cells.append("mount failed")
            else:
                text = cell(key, data[t].get(key), median(base.get(key)) if t != tools[0] else None, higher)
                # A tool that fetches the whole file at open reads it locally after: its IOPS say
                # little without what the open took.
                opened = median(data[t].get("open_random")) if key == "rand_iops" else None
                if opened is not None:
                    text += f" · open {show('open_random', opened)} s"
                cells.append(text)
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    # What each workload asked of the server: a figure above what the work needs is a round trip
    # waited on for nothing.
    asked = [(key, label.rsplit(" (", 1)[0]) for key, label, _ in table_rows
             if any(f"req_{key}" in data[t] for t in tools)]
    if asked:
        print("Requests the server saw during each workload (for FTP the commands), median over the rounds:\n")
        print("| workload | " + " | ".join(NAMES[t] for t in tools) + " |")
        print("|---" * (len(tools) + 1) + "|")
        for key, label in asked:
            counts = [median(data[t].get(f"req_{key}")) for t in tools]
            print(f"| {label} | " + " | ".join("–" if c is None else show("requests", c) for c in counts) + " |")
        print()

load_path = os.path.join(results, "load")
if os.path.exists(load_path):
    print("## Machine load\n")
    print("Load average (1, 5 and 15 minutes) as each tool's round began; with more than "
          f"{os.cpu_count()} runnable tasks the figures above say less.\n")
    print("| tool | round | load |")
    print("|---|---|---|")
    for line in open(load_path):
        tool, rnd, *averages = line.split()
        print(f"| {NAMES.get(tool, tool)} ({tool}) | {rnd} | {' '.join(averages)} |")
    print()
