#!/usr/bin/env python3
"""What a NAS DISK_INFO should report for a disk, from "sfdisk -J" and the
device's size alone: disk size, sum of the free gaps and the largest gap, in
whole GiB, user partitions starting past the first 64 MiB.

    disk_gaps.py DEVICE      prints "DISK size free largest"
"""
import json
import os
import subprocess
import sys


def main():
    dev = sys.argv[1]
    out = subprocess.run(["sfdisk", "-J", dev], capture_output=True, text=True, check=True).stdout
    table = json.loads(out)["partitiontable"]
    sector = table.get("sectorsize", 512)
    fd = os.open(dev, os.O_RDONLY)
    size = os.lseek(fd, 0, os.SEEK_END)
    os.close(fd)
    gaps, pos = [], 64 * 2**20 // sector
    for start, n in sorted((p["start"], p["size"]) for p in table.get("partitions", [])):
        if start > pos:
            gaps.append(start - pos)
        pos = max(pos, start + n)
    end = size // sector
    if end > pos:
        gaps.append(end - pos)
    gib = 2**30 // sector
    print("DISK", size >> 30, sum(gaps) // gib, max(gaps, default=0) // gib)


if __name__ == "__main__":
    main()
