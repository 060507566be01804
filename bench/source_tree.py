#!/usr/bin/env python3
"""Writes the source tree bench/run unpacks: folders of 10-50 files of 1-40 KiB, two levels deep
under one top folder, until it holds at least ENTRIES entries (folders and files). The same seed
gives the same names, sizes and bytes on every run. Prints the entries, files and bytes it made.
Usage: source_tree.py FOLDER [ENTRIES]"""
import os
import random
import sys

folder = sys.argv[1]
wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 4700
rng = random.Random(4700)
os.makedirs(folder)
entries = files = size = 0
module = 0
while entries < wanted:
    module_dir = os.path.join(folder, f"module-{module:03d}")
    os.mkdir(module_dir)
    entries += 1
    for part in range(rng.randint(2, 5)):
        part_dir = os.path.join(module_dir, f"part-{part}")
        os.mkdir(part_dir)
        entries += 1
        for n in range(rng.randint(10, 50)):
            length = rng.randint(1024, 40 * 1024)
            with open(os.path.join(part_dir, f"file-{n:02d}.c"), "wb") as f:
                f.write(rng.randbytes(length))
            entries += 1
            files += 1
            size += length
        if entries >= wanted:
            break
    module += 1
print(entries + 1, files, size)  # with the top folder
