#!/usr/bin/env python3
"""A KYB controller and a GigE-style raw video sender for the TRVX tests.

KYB frame: >H sync 0xA5A5, B opcode, H length (whole frame), H sequence,
payload, >H CRC-16/CCITT-FALSE of everything before it.

Commands (each prints JSON lines on standard output):
  status  --unit N [--frames K] [--timeout S] [--port P]
          sends a power-up and prints the status frames that come back
  listen  [--frames K] [--timeout S] --port P
          prints status frames arriving on port P (no power-up)
  raw     HEX            sends one datagram to the unit
  overlay --json OBJS [--count K] [--period-ms M]
          sends overlay commands (OBJS: a JSON list of objects, fields by name)
  gige    --dst IP:PORT [--width W] [--height H] [--frames K] [--fps F]
          sends UYVY frames: leader, payload packets, trailer
"""
import argparse
import binascii
import json
import socket
import struct
import sys
import time

KYB_PORT = 8999
SYNC = 0xA5A5


def crc16(data):
    return binascii.crc_hqx(data, 0xFFFF)


def frame(opcode, seq, payload=b""):
    length = 7 + len(payload) + 2
    body = struct.pack(">HBHH", SYNC, opcode, length, seq) + payload
    return body + struct.pack(">H", crc16(body))


def bcd(value):
    out, shift = 0, 0
    if value <= 0:
        return 0
    while value:
        out |= (value % 10) << shift
        value //= 10
        shift += 4
    return out


def parse_status(data, src_port):
    sync, op, length, seq = struct.unpack(">HBHH", data[:7])
    unit = data[7]
    board, app, version, mac = struct.unpack(">IIII", data[8:24])
    crc, = struct.unpack(">H", data[32:34])
    return {
        "len": len(data), "sync": sync, "op": op, "length": length, "seq": seq, "unit": unit,
        "board_bcd": "%08x" % board, "app_bcd": "%08x" % app, "version": version, "mac_crc": mac,
        "temp": data[24], "flags": data[25], "link": data[26], "in_count": data[27],
        "r28": data[28], "r29": data[29], "ov_count": data[30], "r31": data[31],
        "crc_ok": crc == crc16(data[:32]), "src_port": src_port,
        "board_bcd_ok": board == bcd(117098), "app_bcd_ok": app == bcd(1011),
    }


def receive(sock, frames, timeout):
    end = time.time() + timeout
    got = 0
    while got < frames and time.time() < end:
        sock.settimeout(max(0.01, end - time.time()))
        try:
            data, addr = sock.recvfrom(2048)
        except socket.timeout:
            break
        print(json.dumps(parse_status(data, addr[1])), flush=True)
        got += 1


FIELDS = [  # name, struct code (overlay object, 99 bytes, big-endian)
    ("shape", "B"), ("text_id", "B"), ("bmp_index", "B"), ("bmp_variant", "B"), ("x", "H"), ("y", "H"),
    ("text", "64s"), ("text_size", "B"), ("blink", "B"), ("rect_w", "H"), ("rect_h", "H"),
    ("arm_right", "H"), ("arm_lower", "H"), ("gap_x", "B"), ("gap_y", "B"), ("four_corners", "B"),
    ("dashed", "B"), ("color", "B"), ("thickness", "B"), ("line_x0", "H"), ("line_y0", "H"),
    ("line_x1", "H"), ("line_y1", "H"), ("fill", "B"), ("grey_bg", "B"), ("dest", "B"),
]
OBJ_FMT = ">" + "".join(c for _, c in FIELDS)
assert struct.calcsize(OBJ_FMT) == 99


def overlay_payload(objs):
    out = bytes([len(objs)])
    for o in objs:
        vals = []
        for name, code in FIELDS:
            v = o.get(name, b"" if code == "64s" else 0)
            if code == "64s" and isinstance(v, str):
                v = v.encode()
            vals.append(v)
        out += struct.pack(OBJ_FMT, *vals)
    return out


def gige_send(dst, width, height, frames, fps, packet=8192):
    ip, port = dst.split(":")
    port = int(port)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    # A mid-grey UYVY picture with a dark left quarter.
    row = bytearray()
    for x in range(0, width, 2):
        yv = 30 if x < width // 4 else 160
        row += bytes([128, yv, 128, yv])
    img = bytes(row) * height
    for n in range(frames):
        block = n & 0xFFFF
        ts = int(time.monotonic() * 1e6)
        leader = struct.pack(">HHB", 0, block, 1) + (0).to_bytes(3, "big")
        leader += struct.pack(">HHQIII", 0, 1, ts, 0x0210001F, width, height) + bytes(12)
        s.sendto(leader, (ip, port))
        pid = 1
        for off in range(0, len(img), packet):
            hdr = struct.pack(">HHB", 0, block, 3) + pid.to_bytes(3, "big")
            s.sendto(hdr + img[off:off + packet], (ip, port))
            pid += 1
            if pid % 64 == 0:
                time.sleep(0.001)
        trailer = struct.pack(">HHB", 0, block, 2) + pid.to_bytes(3, "big") + struct.pack(">HI", 1, len(img))
        s.sendto(trailer, (ip, port))
        time.sleep(1.0 / fps)
    print(json.dumps({"sent": frames}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd")
    ap.add_argument("hex", nargs="?")
    ap.add_argument("--unit", type=int, default=3)
    ap.add_argument("--frames", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--json", default="[]")
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--period-ms", type=int, default=100)
    ap.add_argument("--dst", default="127.0.0.1:12221")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--fps", type=float, default=10)
    a = ap.parse_args()
    unit = ("127.0.0.1", KYB_PORT)
    if a.cmd == "gige":
        gige_send(a.dst, a.width, a.height, a.frames, a.fps)
        return 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", a.port))
    if a.cmd == "status":
        s.sendto(frame(0x11, 1, bytes([a.unit])), unit)
        receive(s, a.frames, a.timeout)
    elif a.cmd == "listen":
        receive(s, a.frames, a.timeout)
    elif a.cmd == "raw":
        s.sendto(binascii.unhexlify(a.hex or ""), unit)
    elif a.cmd == "overlay":
        payload = overlay_payload(json.loads(a.json))
        for n in range(a.count):
            s.sendto(frame(0x12, n + 1, payload), unit)
            time.sleep(a.period_ms / 1000.0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
