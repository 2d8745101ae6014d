#!/usr/bin/env python3
"""Independent reader and writer of the Merid event files, written from the
record tables: "event_data.bin" (134-byte little-endian records, then the
zlib CRC-32 of them), "event_data.cfg" (JSON) and "resume_events.bin".

  bin-write PATH ROWS_JSON [EXTRA]  rows in command order (id, name, trigger,
                                    mux 1..8, start, mux0..mux7, gps, ftp,
                                    cellular, gpio, duration, power off,
                                    interval count, interval units, end)
  bin-read PATH                     prints the rows, or {"error": ...}
  cfg-read PATH                     member names in order, with actions
  resume-write PATH V...            32-bit little-endian values
  resume-read PATH
"""
import json
import struct
import sys
import zlib
from collections import OrderedDict

# offset, format, field name; command position of each field
FIELDS = [
    (0, "<i", "id"), (4, "30s", "name"), (34, "<i", "trigger_type"), (42, "<i", "trigger_mux"),
    (46, "<i", "start_time")] + [(50 + 4 * i, "<i", "mux%d" % i) for i in range(8)] + [
    (82, "<i", "gps"), (86, "<i", "ftp_unload"), (90, "<i", "cellular_mode"), (94, "<i", "gpio_bits"),
    (98, "<i", "duration_min"), (102, "<i", "power_off_at_end"), (106, "<i", "interval_units"),
    (110, "<i", "interval_count"), (114, "<i", "end_time"), (118, "<I", "start_ms"), (122, "<i", "start_sec"),
    (126, "<i", "remaining_sec"), (130, "<i", "is_resume")]
POSITIONS = ["id", "name", "trigger_type", "trigger_mux", "start_time"] + ["mux%d" % i for i in range(8)] + [
    "gps", "ftp_unload", "cellular_mode", "gpio_bits", "duration_min", "power_off_at_end",
    "interval_count", "interval_units", "end_time"]
SIZE = 134


def record(row):
    values = dict(zip(POSITIONS, row))
    values["trigger_mux"] = values["trigger_mux"] - 1  # carried 1..8, stored 0..7
    buf = bytearray(SIZE)
    for off, fmt, name in FIELDS:
        v = values.get(name, 0)
        if fmt == "30s":
            v = v.encode()[:29]
        struct.pack_into(fmt, buf, off, v)
    return bytes(buf)


def row(buf):
    values = {}
    for off, fmt, name in FIELDS:
        (v,) = struct.unpack_from(fmt, buf, off)
        if fmt == "30s":
            v = v.split(b"\0", 1)[0].decode()
        values[name] = v
    values["trigger_mux"] += 1
    return [values[n] for n in POSITIONS]


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "bin-write":
        rows = json.loads(sys.argv[3])
        extra = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        data = b"".join(record(r) for r in rows) + bytes(range(1, extra + 1))
        with open(path, "wb") as f:
            f.write(data + struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF))
    elif cmd == "bin-read":
        data = open(path, "rb").read()
        if len(data) < 4:
            print(json.dumps({"error": "short"}))
            return
        body, (crc,) = data[:-4], struct.unpack("<I", data[-4:])
        if zlib.crc32(body) & 0xFFFFFFFF != crc:
            print(json.dumps({"error": "crc"}))
            return
        print(json.dumps([row(body[i:i + SIZE]) for i in range(0, len(body) - SIZE + 1, SIZE)]))
    elif cmd == "cfg-read":
        events = json.load(open(path), object_pairs_hook=OrderedDict)
        out = []
        for e in events:
            out.append({"members": list(e.keys()), "values": e,
                        "actions": [list(a.items()) for a in e["actions"]]})
        print(json.dumps(out))
    elif cmd == "resume-write":
        with open(path, "wb") as f:
            f.write(b"".join(struct.pack("<I", int(v) & 0xFFFFFFFF) for v in sys.argv[3:]))
    elif cmd == "resume-read":
        data = open(path, "rb").read()
        print(json.dumps([v for (v,) in struct.iter_unpack("<i", data)]))


if __name__ == "__main__":
    main()
