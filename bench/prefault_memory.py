#!/usr/bin/env python3
"""Takes free memory back from the host before a timed step.

On a virtual machine whose balloon device reports free pages to the host, memory left free for a
couple of seconds is handed back; the first write to each such page then waits for the host to
supply it again, and filling fresh page cache (a drive's cache file, the kernel's cache of a file
read through a drive, the server's copy of an upload) drops from several GiB/s to about 100 MiB/s.
Which round meets such memory depends on what ran and freed memory just before it, so figures
swing from round to round. Writing a file of MIB in FOLDER and removing it again just before a step
leaves the step memory the host backs.
Usage: prefault_memory.py FOLDER MIB   (does nothing where the kernel reports no free pages)
"""
import os
import sys

REPORTED = "/sys/module/page_reporting/parameters/reported_kib"
CHUNK = 8 << 20


def main() -> int:
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    if not os.path.exists(REPORTED):
        return 0
    # Never more than half of what is available: the point is speed, not pressure.
    available = 0
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) << 10
    size = min(int(sys.argv[2]) << 20, available // 2) // CHUNK * CHUNK
    # The same kind of memory the steps take (large page-cache folios of a disk file system); the
    # file goes before its dirty pages are written out, so the disk sees next to nothing.
    path = os.path.join(sys.argv[1], f".prefault-{os.getpid()}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.unlink(path)
        piece = b"\1" * CHUNK
        for _ in range(size // CHUNK):
            os.write(fd, piece)
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
