#!/usr/bin/env python3
"""A control client of the board program, written on its own: it builds the
binary frames (UDP 3100) and the JSON texts (UDP 3030) itself, from the
request layouts of the streaming/recording/storage/display, encoder/AI and
extended (id 3) commands and from the JSON placement tables, sends one row per
command and checks each answer (status, reply layout, the values read back by
the paired query).

    ctl_client.py --transport udp|json [--env media] [--host 127.0.0.1]

Prints one line per disagreement and a summary; "CFG <path> <value>" lines
name settings the caller can read back from the configuration file. Exit
status 0 when every row agrees, 1 otherwise, 2 when the program never answers.
"""
import argparse
import json
import os
import re
import socket
import struct
import sys
import time

SYNC = 0xA5
OK, FAIL = 0xBB, 0xCC
STATUS_ID = 255
EXT = 3
UDP_PORT, JSON_PORT = 3100, 3030

# ---------------------------------------------------------------- binary frame


def frame(cid, payload):
    """[0xA5, id, checksum, length, payload]; checksum = low 8 bits of the sum
    of every other byte."""
    body = bytes([SYNC, cid & 0xFF, 0, len(payload) & 0xFF]) + bytes(payload)
    cs = sum(body) & 0xFF
    return body[:2] + bytes([cs]) + body[3:]


def parse_frame(raw):
    """(reply id, payload) of a reply frame, or raises ValueError."""
    if len(raw) < 4 or raw[0] != SYNC:
        raise ValueError("no sync byte: %s" % raw.hex(" "))
    if (sum(raw) - raw[2]) & 0xFF != raw[2]:
        raise ValueError("bad checksum: %s" % raw.hex(" "))
    if raw[3] != (len(raw) - 4) & 0xFF:
        raise ValueError("length byte %d for %d payload bytes" % (raw[3], len(raw) - 4))
    return raw[1], bytes(raw[4:])


def u8(b, o):
    return b[o] if o < len(b) else 0


def le(b, o, w, signed=False):
    v = 0
    for i in range(w):
        v |= u8(b, o + i) << (8 * i)
    if signed and v >= 1 << (8 * w - 1):
        v -= 1 << (8 * w)
    return v


def put(n, w):
    return (n & ((1 << (8 * w)) - 1)).to_bytes(w, "little")


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def ip_text(b, o):
    return "%d.%d.%d.%d" % tuple(u8(b, o + i) for i in range(4))


def field(text, k):
    raw = text.encode()[:k]
    return raw + bytes(k - len(raw))


def cstr(b, o, k):
    seg = bytes(u8(b, o + i) for i in range(k))
    return seg.split(b"\0", 1)[0].decode("utf-8", "replace")


def sub(s):
    return put(s, 2)


# ----------------------------------------------------- JSON request placements
# Element kinds: ("i", offset, width) integer taken from the payload;
# ("ip", offset) dotted address; ("t", offset, size) text up to its NUL;
# ("d8", offset) a byte that the JSON value carries multiplied by 8;
# ("n", offset) the length byte of a following ("url", offset) text.


def ints(*fields):
    """Consecutive integer elements: (offset, width) pairs."""
    return [("i", o, w) for o, w in fields]


def run(first, last, tail_w=4):
    """Bytes first..last one each, the last keeping tail_w bytes."""
    out = [("i", o, 1) for o in range(first, last)]
    out.append(("i", last, tail_w))
    return out


REQ = {}
for cid in (42, 46, 48, 50, 52, 61, 65, 67, 69, 71, 75, 79, 80, 81, 83, 88, 90, 98, 100, 118, 119, 122, 128,
            129, 145, 173, 196, 206, 33):
    REQ[cid] = run(0, 0)
for cid in (43, 54, 58, 70, 97, 121, 127, 134):
    REQ[cid] = run(0, 1)
for cid in (66, 164):
    REQ[cid] = run(0, 2)
for cid in (49, 172):
    REQ[cid] = run(0, 3)
for cid in (38, 82, 89):
    REQ[cid] = run(0, 5)
for cid in (31, 59, 72, 86, 112, 120, 146, 165, 175):
    REQ[cid] = []  # no data
REQ.update({
    19: ints((0, 4), (4, 1)) + [("ip", 5)] + ints((9, 2)),  # log parameters (for the log rows)
    30: ints((0, 1), (1, 4), (5, 4)),
    32: ints((0, 1), (1, 1), (2, 4), (6, 1), (7, 1), (8, 1), (9, 2)) + run(11, 21, 1) + ints((22, 4)),
    37: [("t", 0, 45)],
    41: run(0, 7, 1) + [("ip", 8)] + ints((12, 2), (14, 1), (15, 4)),
    45: run(0, 3, 1) + ints((4, 4)) + run(8, 12, 1) + ints((13, 4)),
    47: ints((0, 1), (1, 1), (2, 2), (4, 1), (5, 4)),
    51: ints((0, 1), (1, 1)) + [("d8", o) for o in range(2, 8)],
    # the overlay text: the client's text (binary offset 11) travels as e10,
    # which the JSON form places from offset 10
    53: run(0, 9, 1) + [("t", 11, 80)],
    64: ints((0, 1), (1, 1), (2, 4), (6, 4), (10, 4), (14, 4)),
    68: ints((0, 1), (1, 1), (2, 2), (4, 2)),
    74: run(0, 3, 1) + [("n", 4), ("url", 5)],
    78: run(0, 5, 1) + ints((6, 2)) + [("ip", 8)] + run(12, 15, 1) + ints((16, 4), (20, 4)),
    87: run(0, 3, 1) + ints((4, 4), (8, 1), (9, 1), (10, 2), (12, 1), (13, 4), (17, 1), (18, 1), (19, 1), (20, 4)),
    111: ints((0, 1), (1, 2), (3, 1)) + [("t", 4, 32), ("t", 36, 32)] + ints((68, 2)),
    174: ints((0, 4), (4, 4), (8, 4), (12, 2), (14, 2), (16, 2), (18, 2), (20, 1), (21, 1), (22, 1), (23, 4)),
    195: ints((0, 1), (1, 1), (2, 3)),
    205: run(0, 3, 1) + ints((4, 2), (6, 1), (7, 1), (8, 4)),
    235: ints((0, 1), (1, 1), (2, 2)) + [("t", 4, 25), ("t", 29, 31)],
})
NO_JSON = {39, 60}  # commands without a JSON form

# id 3: the sub-id travels as element 0
EXT_REQ = {}
for s in (259, 261, 267, 271, 273, 276, 278, 280, 287, 297, 302, 281, 285, 300):
    EXT_REQ[s] = []
for s in (257, 258, 260, 262, 264, 266, 275, 277, 286, 289, 290, 293, 295, 299, 301, 304):
    EXT_REQ[s] = ints((2, 4))
for s in (263, 269, 292, 294):
    EXT_REQ[s] = ints((2, 1), (3, 4))
EXT_REQ.update({
    256: ints((2, 1), (3, 1)) + [("n", 4), ("url", 5)],
    265: ints((2, 1), (3, 1), (4, 2)),
    268: run(2, 6, 1) + ints((7, 4), (11, 4), (15, 1), (16, 1), (17, 1), (18, 1), (19, 2), (21, 1), (22, 1),
                             (23, 4), (27, 4)),
    270: ints((2, 1), (3, 2)),
    296: ints((2, 1), (3, 2)),
    272: ints((2, 1)) + [("ip", 3)],
    288: ints((2, 1)) + [("ip", 3)],
    274: run(2, 6, 1) + ints((7, 4)),
    279: ints((2, 1), (3, 2)),
    291: run(2, 6, 1) + ints((7, 2)) + [("ip", 9)] + run(13, 16, 1) + ints((17, 4)),
    298: ints((2, 1), (3, 1), (4, 2), (6, 2), (8, 1), (9, 1), (10, 2)),
    303: ints((2, 1)) + [("n3", 3), ("name", 4)],
})


# system, network, serial, time and device-control commands
for cid in (13, 24, 28, 34, 55, 95, 101, 103, 107, 168, 181, 204, 238, 220, 234):
    REQ[cid] = run(0, 0)
for cid in (1, 12, 15):  # the four guard bytes travel as four integers
    REQ[cid] = run(0, 3)
for cid in (141, 224, 233):
    REQ[cid] = run(0, 1)
for cid in (10, 11, 14, 20, 35, 94, 96, 110, 113, 142, 169, 237, 251, 254, 184, 190, 225, 242):
    REQ[cid] = []
REQ.update({
    9: [("hms", 0), ("dmy", 3)],
    23: run(0, 5),
    27: run(0, 3, 1) + [("ip", o) for o in (4, 8, 12, 16, 20, 24)],
    36: [("up", 0)],
    44: [("up", 0)],
    102: run(0, 9, 1) + ints((10, 2)) + [("ip", 12)],
    106: ints((0, 1), (1, 1)) + [("ip", 2)] + ints((6, 2), (8, 1), (9, 1), (10, 1), (11, 1), (12, 4)),
    183: ints((0, 1), (1, 1), (2, 2)),
    189: ints((0, 1), (1, 4), (5, 2)),
    219: run(0, 3, 1) + ints((4, 4), (8, 4), (12, 4)) + run(16, 24, 1) + ints((25, 4)),
    241: ints((0, 2)) + [("ip", 2)] + ints((6, 1), (7, 2)) + [("ip", 9)]
    + ints((13, 1), (14, 2), (16, 2), (18, 2), (20, 1), (21, 2), (23, 1), (24, 1), (25, 1)),
})
# ids the JSON codec has no request form for: the command runs on whatever
# payload the server's record still holds
NO_JSON_DATA = {246, 247, 248, 249, 250, 252, 253, 255}


def json_elements(fields, p):
    out = []
    for kind in fields:
        if kind[0] == "i":
            out.append(le(p, kind[1], kind[2], signed=kind[2] == 4))
        elif kind[0] == "ip":
            out.append(ip_text(p, kind[1]))
        elif kind[0] == "t":
            out.append(cstr(p, kind[1], kind[2]))
        elif kind[0] == "d8":
            out.append(le(p, kind[1], 1, signed=True) * 8)
        elif kind[0] in ("n", "n3"):
            out.append(u8(p, kind[1]))
        elif kind[0] == "url":
            n = u8(p, kind[1] - 1)
            out.append(p[kind[1]:kind[1] + n].decode())
        elif kind[0] == "name":
            n = u8(p, kind[1] - 1)
            out.append(p[kind[1]:kind[1] + n].decode())
        elif kind[0] == "hms":
            out.append("%02d:%02d:%02d" % (u8(p, 0), u8(p, 1), u8(p, 2)))
        elif kind[0] == "dmy":
            out.append("%02d/%02d/%04d" % (u8(p, 3), u8(p, 4), 2000 + u8(p, 5)))
        elif kind[0] == "up":  # user name and password, each up to its NUL
            user, rest = bytes(p).split(b"\0", 1)
            out += [user.decode(), rest.split(b"\0", 1)[0].decode()]
    return out


def json_request(cid, p, ext_array=None):
    """The JSON request of a binary request (id, payload)."""
    if cid == EXT:
        s = le(p, 0, 2)
        data = ext_array if ext_array is not None else [s] + json_elements(EXT_REQ[s], p)
    elif cid in NO_JSON or cid in NO_JSON_DATA:
        data = list(p)  # what a client would try; the command has no JSON form
    else:
        data = json_elements(REQ[cid], p)
    return json.dumps({"id": cid, "len": len(p), "data": data})


# ------------------------------------------------------- JSON reply layouts
# ("u", offset, width) unsigned for 1 and 2 bytes, signed for 4;
# ("ip", offset); ("t", offset, size); ("x8", offset) a byte times 8;
# ("ptext", offset) a text whose length is the byte before it.


def first(n):
    return [("u", o, 1) for o in range(n)]


def u(*fields):
    return [("u", o, w) for o, w in fields]


REPLY = {}
for n, ids in ((1, (72, 86, 120, 146, 165)), (2, (98, 128)), (3, (67, 196)), (4, (50, 173)),
               (6, (83, 90)), (8, (59,))):
    for cid in ids:
        REPLY[cid] = first(n)
REPLY.update({
    31: u((0, 1), (1, 4), (5, 1)),
    33: u((0, 1), (1, 1), (2, 4), (6, 1), (7, 1), (8, 1), (9, 2)) + [("u", o, 1) for o in range(11, 23)],
    42: first(8) + [("ip", 8)] + u((12, 2), (14, 1), (15, 1)),
    46: first(4) + u((4, 4)) + [("u", o, 1) for o in range(8, 14)],
    48: u((0, 1), (1, 1), (2, 2), (4, 1), (5, 1)),
    52: first(2) + [("x8", o) for o in range(2, 8)],
    54: first(10) + [("t", 10, 100)],
    61: u((0, 1)) + [("t", 1, 80)],
    81: u((0, 1)) + [("t", 1, 80)],
    71: u((0, 1)) + [("t", 1, 50)],
    80: u((0, 1)) + [("t", 1, 50)],
    118: u((0, 1)) + [("t", 1, 40)],
    65: u((0, 1), (1, 1), (2, 4), (6, 4), (10, 4), (14, 1)),
    69: u((0, 1), (1, 1), (2, 2), (4, 2)),
    75: first(4) + [("ptext", 5)],
    79: first(6) + u((6, 2)) + [("ip", 8)] + [("u", o, 1) for o in range(12, 16)] + u((16, 4), (20, 1)),
    88: first(4) + u((4, 4), (8, 1), (9, 1), (10, 2), (12, 1), (13, 4)) + [("u", o, 1) for o in range(17, 21)],
    100: u((0, 1)) + [("t", 1, 40)] + u((11, 1), (12, 1), (13, 4), (17, 4), (21, 4), (25, 4)),
    112: u((0, 1), (1, 2), (3, 1)) + [("t", 4, 32), ("t", 36, 32)] + u((68, 2)),
    121: first(2) + [("t", 2, 40)],
    122: None,  # its own rule, below
    175: None,  # read from the settings record: same values as the binary reply
    206: first(4) + u((4, 2), (6, 1), (7, 1), (8, 1)),
    235: u((0, 1), (1, 2), (3, 2), (5, 2), (7, 2)) + [("t", 9, 25)],
})
EXT_REPLY = {}
for s in (259, 261, 276, 278, 287, 300):
    EXT_REPLY[s] = (u((2, 1)), 2)
EXT_REPLY.update({
    280: (u((2, 1)), 3),
    264: (u((2, 1), (3, 1)), 3), 293: (u((2, 1), (3, 1)), 3), 295: (u((2, 1), (3, 1)), 3),
    271: (u((2, 1), (3, 2)), 3),
    266: (u((2, 1), (3, 1), (4, 2)), 4),
    257: (u((2, 1), (3, 1)) + [("ptext", 5)], 4),
    267: ([("u", o, 1) for o in range(2, 7)] + u((7, 4), (11, 4)) + [("u", o, 1) for o in range(15, 19)]
          + u((19, 2), (21, 1), (22, 1), (23, 4), (27, 4)), 17),
    269: ([("u", o, 1) for o in range(2, 6)] + [("t", 6, 50)], 6),
    273: (u((2, 1)) + [("ip", 3)], 3), 289: (u((2, 1)) + [("ip", 3)], 3),
    290: ([("u", o, 1) for o in range(2, 7)] + u((7, 2)) + [("ip", 9)] + [("u", o, 1) for o in range(13, 18)], 13),
    297: (u((2, 1), (3, 2)) + [("ip", 5)], 4),
    299: (u((2, 1), (3, 1), (4, 2), (6, 2), (8, 1), (9, 1), (10, 2)), 8),
    301: (u((2, 1)) + [("t", 3, 30)], 3), 304: (u((2, 1)) + [("t", 3, 30)], 3),
})
for n, ids in ((1, (14, 35, 36, 44, 94, 169)), (2, (142, 225, 234)), (6, (24,))):
    for cid in ids:
        REPLY[cid] = first(n)
REPLY.update({
    11: u((0, 4)),
    28: first(4) + [("ip", o) for o in (4, 8, 12, 16, 20, 24)],
    95: first(3) + [("t", 3, 40)],
    101: u((0, 1)) + [("t", 1, 80)],
    103: first(10) + u((10, 2)) + [("ip", 12)],
    107: first(2) + [("ip", 2)] + u((6, 2)) + [("u", o, 1) for o in range(8, 13)],
    110: [("t", 0, 20)],
    113: [("t", 0, 40), ("t", 20, 40), ("u", 30, 1), ("u", 31, 2), ("t", 33, 40), ("t", 63, 40), ("u", 73, 4),
          ("u", 77, 1), ("t", 78, 40), ("t", 98, 40), ("u", 118, 1), ("t", 119, 30)],
    184: u((0, 1), (1, 1), (2, 2)),
    190: u((0, 1), (1, 4), (5, 2)),
    204: u((0, 1)) + [("t", 1, 50)],
    238: u((0, 1)) + [("t", 1, 30)],
    242: u((0, 2)) + [("ip", 2)] + u((6, 1), (7, 2)) + [("ip", 9)]
    + u((13, 1), (14, 2), (16, 2), (18, 2), (20, 1), (21, 2), (23, 1), (24, 1), (25, 1)),
})
MONITOR_KEYS = ["v_capture_cnt", "v_encoder_cnt", "a_capture_cnt", "a_encoder_cnt", "d_capture_cnt",
                "d_encoder_cnt", "record_cnt", "raw_record_cnt", "stream_cnt", "display_cnt", "muxer_cnt"]


def reply_elements(fields, p):
    out = []
    for kind in fields:
        if kind[0] == "u":
            out.append(le(p, kind[1], kind[2], signed=kind[2] == 4))
        elif kind[0] == "ip":
            out.append(ip_text(p, kind[1]))
        elif kind[0] == "t":
            out.append(cstr(p, kind[1], kind[2]))
        elif kind[0] == "x8":
            out.append(u8(p, kind[1]) * 8)
        elif kind[0] == "ptext":
            n = min(u8(p, kind[1] - 1), 199)
            out.append(p[kind[1]:kind[1] + n].decode())
    return out


def json_reply(rid, p):
    """The JSON reply (id, len, data) that a binary reply (id, payload) maps to,
    or None when the reply has no JSON form."""
    if rid == STATUS_ID:
        return (255, 3, list(p[:3]))
    if rid == EXT:
        s = le(p, 0, 2)
        if s == 262:
            obj = {}
            for i, k in enumerate(MONITOR_KEYS):
                o = 3 + 12 * i
                obj[k] = {"in_counter": le(p, o, 4, True), "out_counter": le(p, o + 4, 4, True),
                          "use_count": le(p, o + 8, 4, True)}
            return (3, 3, [262, u8(p, 2), obj])
        if s not in EXT_REPLY:
            return None
        fields, n = EXT_REPLY[s]
        return (3, n, [s] + reply_elements(fields, p))
    if rid == 122:
        data = [u8(p, 0), u8(p, 1), cstr(p, 2, 50) if u8(p, 1) == 2 else "none"]
        return (122, 3, data)
    if rid == 175:
        data = [le(p, 0, 4, True), le(p, 4, 4, True), le(p, 8, 4, True)]
        data += [le(p, 12 + 2 * i, 2, True) for i in range(4)] + [u8(p, 20 + i) for i in range(4)]
        return (175, 11, data)
    if rid == 10:
        return (10, 2, ["%02d:%02d:%02d" % (u8(p, 0), u8(p, 1), u8(p, 2)),
                        "%02d/%02d/%d" % (u8(p, 3), u8(p, 4), u8(p, 5) + 1900)])
    if rid == 20:  # four elements, "len" 1
        return (20, 1, [le(p, 0, 4, True), u8(p, 4), ip_text(p, 5), le(p, 9, 2)])
    if rid == 55:
        return (55, 4, [u8(p, 0), u8(p, 1), ":".join("%02x" % u8(p, o) for o in range(2, 8)), ip_text(p, 8)])
    if rid == 220:
        return (220, 10, [u8(p, 0), u8(p, 1)] + [struct.unpack_from("<d", bytes(p), 2 + 8 * i)[0] for i in range(8)])
    if rid == 254:
        return (254, 1, [abs(le(p, 0, 4, True))])
    if rid not in REPLY:
        return None
    data = reply_elements(REPLY[rid], p)
    if rid == 113:
        data += [0] * 8
    return (rid, len(data), data)


# ----------------------------------------------------------------- transports


class Transport:
    def __init__(self, host, port, timeout):
        self.addr = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.timeout = timeout

    def drain(self):
        self.sock.settimeout(0.2)
        try:
            while True:
                self.sock.recv(70000)
        except OSError:
            pass

    def exchange(self, data, timeout=None):
        # a late answer to an earlier request must not pass for this one
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(70000)
        except OSError:
            pass
        self.sock.settimeout(timeout or self.timeout)
        self.sock.sendto(data, self.addr)
        try:
            return self.sock.recv(70000)
        except socket.timeout:
            return None


class Udp(Transport):
    name = "udp"

    def __init__(self, host, timeout):
        super().__init__(host, UDP_PORT, timeout)

    def ask(self, cid, payload, ext_array=None, timeout=None):
        """('reply', id, payload) or ('none', why)."""
        raw = self.exchange(frame(cid, payload), timeout)
        if raw is None:
            return ("none", "no reply")
        try:
            rid, p = parse_frame(raw)
        except ValueError as e:
            return ("none", str(e))
        return ("reply", rid, p)


NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?")


def same_text(mine, theirs):
    """Whether a reply text is the one-line dump of its value: the same text,
    reals allowed more digits than Python's shortest form (%.17g)."""
    if mine == theirs:
        return True
    a, b = NUMBER.findall(mine), NUMBER.findall(theirs)
    return NUMBER.split(mine) == NUMBER.split(theirs) and len(a) == len(b) and \
        all(float(x) == float(y) for x, y in zip(a, b))


class Json(Transport):
    name = "json"

    def __init__(self, host, timeout):
        super().__init__(host, JSON_PORT, timeout)

    def ask(self, cid, payload, ext_array=None, timeout=None):
        text = json_request(cid, payload, ext_array)
        raw = self.exchange(text.encode(), timeout)
        if raw is None:
            return ("none", "no reply to %s" % text)
        if raw == b"":
            return ("empty", text)
        try:
            pairs = json.loads(raw.decode(), object_pairs_hook=lambda kv: kv)
        except ValueError as e:
            return ("none", "not JSON (%s): %r" % (e, raw))
        keys = [k for k, _ in pairs]
        if keys != ["id", "len", "data"]:
            return ("none", "members %s, not id, len, data: %r" % (keys, raw))
        obj = json.loads(raw.decode())
        if not same_text(json.dumps(obj, ensure_ascii=False), raw.decode()):
            return ("none", "not the default one-line form: %r" % raw)
        return ("json", obj["id"], obj["len"], obj["data"], text)


# --------------------------------------------------------------------- checks


class Expect:
    """What a row's answer must be, in binary terms: a status, exact reply
    bytes, or a predicate over the reply payload (with its length)."""

    def __init__(self, rid, payload=None, pred=None, length=None, what=""):
        self.rid, self.payload, self.pred, self.length, self.what = rid, payload, pred, length, what


def status(st, cid):
    return Expect(STATUS_ID, bytes([st, cid, 0]))


def data(cid, payload):
    return Expect(cid, bytes(payload))


def shaped(cid, length, pred, what):
    return Expect(cid, None, pred, length, what)


def either(*alts):
    return list(alts)


def payload_from_json(rid, data):
    """The reply payload that a JSON reply stands for (for predicates)."""
    if rid == STATUS_ID:
        return bytes(x & 0xFF for x in data[:3])
    fields = None
    if rid == 122 and len(data) == 3:
        text = data[2].encode() if data[1] == 2 else b""
        return bytes([data[0], data[1]]) + text + bytes(90 - len(text))
    if rid == EXT and len(data) == 3 and data[0] == 262 and isinstance(data[2], dict):
        obj = data[2]
        if list(obj) != MONITOR_KEYS:
            return None
        out = bytearray(put(262, 2) + bytes([data[1]]))
        for k in MONITOR_KEYS:
            if list(obj[k]) != ["in_counter", "out_counter", "use_count"]:
                return None
            for c in obj[k].values():
                out += put(c, 4)
        return bytes(out)
    if rid == EXT:
        s = data[0] if data else 0
        if s in EXT_REPLY:
            fields = [("u", 0, 2)] + EXT_REPLY[s][0]
    else:
        fields = REPLY.get(rid)
    if fields is None:
        return None
    buf = bytearray(4096)
    end = 0
    for kind, val in zip(fields, data):
        o = kind[1]
        if kind[0] == "u":
            buf[o:o + kind[2]] = put(val, kind[2])
            end = max(end, o + kind[2])
        elif kind[0] == "ip":
            buf[o:o + 4] = ip4(val)
            end = max(end, o + 4)
        elif kind[0] == "t":
            raw = val.encode()
            buf[o:o + len(raw)] = raw
            end = max(end, o + kind[2])
        elif kind[0] == "x8":
            buf[o] = (val // 8) & 0xFF
            end = max(end, o + 1)
        elif kind[0] == "ptext":
            raw = val.encode()
            buf[o:o + len(raw)] = raw
            end = max(end, o + len(raw))
    return bytes(buf[:end])


def judge(answer, exp_list, json_expect=None):
    """'' when the answer matches one of the expectations, else why not."""
    if answer[0] == "none":
        return answer[1]
    if answer[0] == "empty":
        # a reply without a JSON form comes back as an empty datagram
        for exp in exp_list:
            if exp.payload is not None and exp.rid != STATUS_ID and json_reply(exp.rid, exp.payload) is None:
                return ""
        return "an empty datagram (sent %s)" % answer[1]
    whys = []
    for exp in exp_list:
        if answer[0] == "reply":
            _, rid, p = answer
            if rid != exp.rid:
                whys.append("reply id %d, want %d (payload %s)" % (rid, exp.rid, p.hex(" ")))
                continue
            if exp.payload is not None:
                if p != exp.payload:
                    whys.append("payload %s, want %s" % (p.hex(" "), exp.payload.hex(" ")))
                    continue
            else:
                if exp.length is not None and len(p) != exp.length:
                    whys.append("%d payload bytes, want %d: %s" % (len(p), exp.length, p.hex(" ")))
                    continue
                if not exp.pred(p):
                    whys.append("%s fails on %s" % (exp.what, p.hex(" ")))
                    continue
            return ""
        # JSON
        _, rid, n, dat, sent = answer
        if json_expect is not None:
            if (rid, n, dat) != json_expect:
                whys.append("got %s, want %s (sent %s)" % (json.dumps([rid, n, dat]), json.dumps(json_expect), sent))
                continue
            return ""
        if exp.payload is not None:
            want = json_reply(exp.rid, exp.payload)
            if want is None:
                whys.append("row has no JSON reply form")
                continue
            got = (rid, n, dat)
            if got != want:
                whys.append("got %s, want %s (sent %s)" % (json.dumps(got), json.dumps(want), sent))
                continue
            return ""
        if rid != exp.rid:
            whys.append("reply id %d, want %d: %s (sent %s)" % (rid, exp.rid, json.dumps(dat), sent))
            continue
        p = payload_from_json(rid, dat)
        if p is None or json_reply(rid, p) != (rid, n, dat):
            whys.append("not the reply layout of id %d: %s (sent %s)" % (rid, json.dumps([rid, n, dat]), sent))
            continue
        if not exp.pred(p):
            whys.append("%s fails on %s (sent %s)" % (exp.what, json.dumps(dat), sent))
            continue
        return ""
    return " | ".join(whys)


class Row:
    def __init__(self, name, cid, payload, expect, until=0, json_form=True, ext_array=None, json_expect=None,
                 timeout=None, before=None, check=None):
        self.name, self.cid, self.payload = name, cid, bytes(payload)
        self.check = check  # instead of a command: a callable, '' when it holds
        self.expect = expect if isinstance(expect, list) else [expect]
        self.until = until
        self.json_form = json_form
        self.ext_array = ext_array
        self.json_expect = json_expect
        self.timeout = timeout
        self.before = before


# ---------------------------------------------------------------------- rows


def ext(s, rest=b""):
    return sub(s) + bytes(rest)


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def files(d, suffix):
    try:
        return sorted(os.path.join(d, n) for n in os.listdir(d)
                      if n.endswith(suffix) and os.path.isfile(os.path.join(d, n)))
    except OSError:
        return []


def card_info(sd):
    """A check of the 100 reply against statvfs of the mounted card."""
    def pred(p):
        st = os.statvfs(sd)
        kib = st.f_frsize // 1024
        total, free, used = st.f_blocks * kib, st.f_bavail * kib, (st.f_blocks - st.f_bfree) * kib
        return (p[0] == 0 and le(p, 17, 4) == total and abs(le(p, 25, 4) - free) <= 1024
                and abs(le(p, 21, 4) - used) <= 1024 and le(p, 13, 4) >= total)
    return pred


def part(action, number, size, name="", new_name=""):
    """A 235 request: action, number, size in GiB, name, new name."""
    return bytes([action, number]) + put(size, 2) + field(name, 25) + field(new_name, 25)


def part_ok(extra=b""):
    return data(235, (bytes([0]) + extra).ljust(32, b"\0"))


def disk_rows(seed, root):
    """Rows on a unit with a card mounted on "/sd1" and a 2 GiB "/dev/sda"."""
    R = []
    sd = root + "/sd1"
    mux1 = sd + "/mux1"

    def check(name, fn, until=0):
        R.append(Row(name, None, b"", None, until=until, check=fn))

    check("the card is mounted", lambda: "" if mounted(sd) else sd + " not mounted", until=30)
    R.append(Row("86 the card is the medium in use", 86, [], data(86, [1]), until=10))
    R.append(Row("100 card information agrees with statvfs", 100, [0],
                 shaped(100, 29, card_info(sd), "sizes against statvfs of " + sd)))
    R.append(Row("100 device 1 not in the storage list", 100, [1], status(FAIL, 100)))
    # a recording and a snapshot of channel 0 (the camera) on the card
    before_ts = set(files(mux1, ".ts"))
    R.append(Row("58 record channel 0", 58, [0, 1], status(OK, 58)))
    R.append(Row("59 shows the record bit of channel 0", 59, [],
                 shaped(59, 8, lambda p: p[0] & 2 == 2, "record bit of channel 0"), until=30))

    def grows():
        new = [f for f in files(mux1, ".ts") if f not in before_ts]
        return "" if new and os.path.getsize(new[-1]) > 64 * 1024 else "no new growing .ts under " + mux1
    check("a new recording grows under /sd1/mux1", grows, until=60)
    R.append(Row("58 operation 0 stops both recordings", 58, [0, 0], status(OK, 58)))
    R.append(Row("59 record bit of channel 0 cleared", 59, [],
                 shaped(59, 8, lambda p: p[0] & 2 == 0, "record bit of channel 0 clear"), until=30))
    R.append(Row("58 operation 2 fails", 58, [0, 2], status(FAIL, 58)))
    R.append(Row("59 operation 2 opened no stream", 59, [],
                 shaped(59, 8, lambda p: p[0] & 3 == 0, "record and stream bits of channel 0 clear")))
    before_jpeg = set(files(mux1, ".jpeg"))
    R.append(Row("129 snapshot of channel 0", 129, [0], status(OK, 129)))
    check("a new .jpeg under /sd1/mux1",
          lambda: "" if [f for f in files(mux1, ".jpeg") if f not in before_jpeg and os.path.getsize(f) > 0]
          else "no new .jpeg under " + mux1, until=30)
    # the snapshot name is not used: it leads nowhere
    R.append(Row("129 snapshot with a name", 129, bytes([0]) + b"../../escape.jpg", status(OK, 129)))
    check("a second new .jpeg under /sd1/mux1",
          lambda: "" if len([f for f in files(mux1, ".jpeg") if f not in before_jpeg]) >= 2
          else "no second new .jpeg under " + mux1, until=30)
    check("no file named by the request",
          lambda: "" if not any(os.path.exists(d + "/escape.jpg") for d in (root, sd, mux1, root + "/sd1/..")) else
          "escape.jpg was written")
    # user partitions on "/dev/sda"
    a, b = "vol%d" % seed, "clip%d" % seed
    R.append(Row("235 add a 1 GiB partition", 235, part(0, 1, 1, a), part_ok(), timeout=120))
    check("its share is mounted", lambda: "" if mounted(root + "/nas/" + a) else "no mount " + a, until=10)
    R.append(Row("235 partition information", 235, part(5, 1, 0), part_ok(bytes(6) + put(1, 2) + field(a, 23))))
    R.append(Row("235 disk information: 2 GiB", 235, part(6, 0, 0),
                 shaped(235, 32, lambda p: p[0] == 0 and le(p, 1, 2) == 2 and le(p, 3, 2) <= 1, "disk 2, free <= 1")))
    for bad in ("../management", "a b", "x;reboot"):
        R.append(Row("235 add named %r refused" % bad, 235, part(0, 2, 1, bad), data(235, bytes([1]) + bytes(31))))
        R.append(Row("235 rename to %r refused" % bad, 235, part(4, 0, 0, a, bad), data(235, bytes([1]) + bytes(31))))
    R.append(Row("235 rename", 235, part(4, 0, 0, a, b), part_ok(), timeout=120))
    check("the share has its new name",
          lambda: "" if mounted(root + "/nas/" + b) and not os.path.exists(root + "/nas/" + a) else "no mount " + b,
          until=10)
    R.append(Row("235 delete", 235, part(1, 0, 0, b), part_ok(), timeout=120))
    check("the share is gone", lambda: "" if not os.path.exists(root + "/nas/" + b) else b + " left", until=10)
    # the card exported to a USB host and back; the partition rows unmount the
    # card and leave its mount to the mount thread, which takes its time
    check("the card is mounted after the partition rows", lambda: "" if mounted(sd) else sd + " not mounted",
          until=30)
    R.append(Row("145 export the card", 145, [1], status(OK, 145), timeout=60))
    R.append(Row("146 reads 145 back", 146, [], data(146, [1])))
    R.append(Row("145 end the export", 145, [0], status(OK, 145), timeout=60))
    R.append(Row("146 reads 145 back", 146, [], data(146, [0])))
    check("the card is mounted again", lambda: "" if mounted(sd) else sd + " not mounted", until=30)
    return R


class LogListener:
    """The system log's datagrams to 127.0.0.1:4100 (0xA5, kind, class, 16-bit
    length, 64-bit seconds, 16-bit milliseconds, text), kept as text."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 4100))
        self.sock.setblocking(False)
        self.seen = ""

    def text(self):
        while True:
            try:
                d = self.sock.recv(70000)
            except OSError:
                return self.seen
            if len(d) >= 15 and d[0] == SYNC:
                n = le(d, 3, 2)
                self.seen += d[15:15 + n].decode("utf-8", "replace") + "\n"


def rows(seed, env, root="", logs=None):
    """The table. seed (1 UDP, 2 JSON) changes the values so that a query of
    the second run cannot pass on the first run's settings; m is the channel of
    the set/get pairs."""
    R = []
    m = 2 + seed
    v = 10 * seed
    cfg = []  # (libconfig path, value) read back by the caller

    # the system log's error, warning and information classes on
    if logs:
        R.append(Row("19 log classes 0-2 on", 19, put(0x7, 4) + bytes([0]) + ip4("0.0.0.0") + put(0, 2),
                     status(OK, 19)))

    # ---- streaming set-up and control
    setup = bytes([m, 0x05 if seed == 1 else 0x03, 5 + seed, 255, 2, 0, 1, 0]) + ip4("127.0.0.%d" % seed) \
        + put(6000 + seed, 2) + bytes([1, 0])
    R.append(Row("41 stream set-up", 41, setup, status(OK, 41)))
    want42 = bytearray(setup)
    want42[1] = setup[1] & 7  # start_mode 0: only auto_activ
    R.append(Row("42 reads 41 back (255 stored as -1 answers 255)", 42, [m], data(42, want42)))
    R.append(Row("41 channel 8 refused", 41, bytes([8]) + setup[1:], status(FAIL, 41)))
    R.append(Row("42 channel 8 refused", 42, [8], status(FAIL, 42)))
    cfg.append(("qbrx.mux_%d.mux_setup.port" % m, 6000 + seed))
    cfg.append(("qbrx.mux_%d.mux_setup.ip" % m, "127.0.0.%d" % seed))
    cfg.append(("qbrx.mux_%d.mux_setup.audio_src" % m, -1))
    R.append(Row("97 TTL", 97, [m, 60 + seed], status(OK, 97)))
    R.append(Row("98 reads 97 back", 98, [m], data(98, [m, 60 + seed])))
    R.append(Row("97 channel 9 refused", 97, [9, 1], status(FAIL, 97)))
    R.append(Row("98 channel 9 refused", 98, [9], status(FAIL, 98)))
    cfg.append(("qbrx.mux_%d.mux_setup.ttl" % m, 60 + seed))

    # a live MPEG-TS stream of the simulated camera on channel 0
    ts_port = 5000
    live = bytes([0, 0x00, 8, 255, 255, 0, 1, 0]) + ip4("127.0.0.1") + put(ts_port, 2) + bytes([0, 255])
    R.append(Row("41 channel 0: camera 8, MPEG-TS to 127.0.0.1:5000", 41, live, status(OK, 41)))
    R.append(Row("43 channel 8 refused", 43, [8, 1], status(FAIL, 43)))
    R.append(Row("43 start channel 0", 43, [0, 1], status(OK, 43), before="listen_ts"))
    R.append(Row("59 shows the stream bit of channel 0", 59, [],
                 shaped(59, 8, lambda p: p[0] & 1 == 1, "stream bit of channel 0"), until=30))
    R.append(Row("MPEG-TS packets arrive on 127.0.0.1:5000", None, b"", None, before="check_ts"))
    R.append(Row("3/262 monitor counters of the running channel", EXT, ext(262, [0]),
                 shaped(EXT, 135, lambda p: p[2] == 0 and le(p, 3, 4, True) > 0, "sub-id, channel 0, frames captured"),
                 until=20))
    R.append(Row("3/262 channel 8 refused", EXT, ext(262, [8]), status(FAIL, EXT)))
    # live tuning of the running channel
    R.append(Row("38 fast encoder change: bitrate 4000", 38, [0, 1, 40, 25, 80, 45], status(OK, 38)))
    R.append(Row("39 answers the encoder's fast settings", 39, [0],
                 shaped(39, 6, lambda p: p[0] == 0 and p[2] == 40, "channel 0, bitrate 40 x 100"), json_form=False))
    R.append(Row("60 record event on the running channel", 60, [0, 1], status(OK, 60), json_form=False))
    R.append(Row("43 stop channel 0", 43, [0, 0], status(OK, 43)))
    R.append(Row("59 stream bit of channel 0 cleared", 59, [],
                 shaped(59, 8, lambda p: p[0] & 1 == 0, "stream bit of channel 0 clear"), until=30))
    # start_mode 1 (flags bit 3) switches motion detection of the channel on
    vmd_on = bytearray(live)
    vmd_on[1] = 0x08
    R.append(Row("41 channel 0 with start_mode 1", 41, vmd_on, status(OK, 41)))
    R.append(Row("42 answers flags 0x08", 42, [0], data(42, vmd_on)))
    R.append(Row("59 shows motion detection of channel 0", 59, [],
                 shaped(59, 8, lambda p: p[0] & 64 == 64, "motion bit of channel 0"), until=30))
    R.append(Row("41 channel 0 with start_mode 0", 41, live, status(OK, 41)))
    R.append(Row("59 motion detection of channel 0 ended", 59, [],
                 shaped(59, 8, lambda p: p[0] & 64 == 0, "motion bit of channel 0 clear"), until=30))
    # a display of channel 0
    R.append(Row("134 display channel 0", 134, [0, 1], status(OK, 134)))
    R.append(Row("59 shows the display bit of channel 0", 59, [],
                 shaped(59, 8, lambda p: p[0] & 8 == 8, "display bit of channel 0"), until=30))
    R.append(Row("134 display of channel 0 off", 134, [0, 0], status(OK, 134)))
    R.append(Row("59 display bit of channel 0 cleared", 59, [],
                 shaped(59, 8, lambda p: p[0] & 8 == 0, "display bit of channel 0 clear"), until=30))

    # ---- recording and snapshots
    R.append(Row("58 operation 3 does nothing", 58, [m, 3], status(OK, 58)))
    R.append(Row("58 channel 8 refused", 58, [8, 1], status(FAIL, 58)))
    R.append(Row("60 channel 8 refused", 60, [8, 1], status(FAIL, 60), json_form=False))
    rec = bytes([m, 1, 0, 1]) + put(15 + seed, 4) + bytes([1, 2]) + put(1000 + seed, 2) + bytes([1]) \
        + put(3600 * seed, 4) + bytes([5, 6 + seed, 7, 1])
    R.append(Row("87 record mode", 87, rec, status(OK, 87)))
    R.append(Row("88 reads 87 back", 88, [m], data(88, rec + b"\0")))
    R.append(Row("87 channel 8 refused", 87, bytes([8]) + rec[1:], status(FAIL, 87)))
    R.append(Row("88 channel 8 refused", 88, [8], status(FAIL, 88)))
    cfg.append(("qbrx.mux_%d.record_mode.cycle_sec" % m, 3600 * seed))
    cfg.append(("qbrx.mux_%d.record_mode.sync_cycle_ms" % m, 1000 + seed))
    R.append(Row("129 channel 8 refused", 129, [8], status(FAIL, 129)))
    path = "/sd1/clip%d.ts" % seed
    R.append(Row("37 stream file path", 37, field(path, 40), status(OK, 37)))
    cfg.append(("qbrx.stream_file_path.file_path", path))
    R.append(Row("37 a path with '..' refused", 37, field("/sd1/../management/x", 40), status(FAIL, 37)))
    cfg.append(("qbrx.stream_file_path.file_path", path))  # unchanged

    # ---- audio input
    R.append(Row("45 channel 2 refused", 45, bytes([1, 2, 0, 8]) + put(64000, 4) + bytes([16, 0, 0, 0, 1, 1]),
                 status(FAIL, 45)))
    # channel 1: stored, then applied; this unit has no audio chip
    aud = bytes([30 + seed, 1, 2, 1]) + put(64000 + seed, 4) + bytes([16, 0, 1, seed & 1, 40, 50])
    R.append(Row("45 audio input (no audio chip: failure)", 45, aud, status(FAIL, 45)))
    R.append(Row("46 reads 45 back", 46, [1], data(46, aud)))
    R.append(Row("61 audio codec name of entry 0", 61, [0], data(61, b"\0" + field("AAC", 19) + b"\0")))
    R.append(Row("61 entry missing from the side file", 61, [9], status(FAIL, 61)))
    R.append(Row("61 entry 10 refused", 61, [10], status(FAIL, 61)))
    R.append(Row("81 video codec name of entry 1", 81, [1], data(81, b"\0" + field("H.265", 19) + b"\0")))
    R.append(Row("81 entry 10 refused", 81, [10], status(FAIL, 81)))

    # ---- players and playback set-up
    R.append(Row("70 player 8 refused", 70, [8, 1], status(FAIL, 70)))
    R.append(Row("70 stop of a player that does not run", 70, [1, 0], status(FAIL, 70)))
    R.append(Row("72 no player runs", 72, [], data(72, [0])))
    url = "rtsp://op:pw%d-Zq@cam%d.example:8554/live/stream-%d" % (seed, seed, seed)
    play = bytes([seed, 1, 3, 50 + seed, len(url)]) + url.encode()
    R.append(Row("74 playback set-up", 74, play, status(OK, 74)))
    R.append(Row("75 reads 74 back (k + 5 bytes)", 75, [seed], data(75, play)))
    long_url = "udp://" + "a" * 194  # 200 bytes
    R.append(Row("74 URL of 200 bytes refused", 74, bytes([seed, 0, 0, 0, 200]) + long_url.encode(),
                 status(FAIL, 74)))
    for bad in ("file:/etc/passwd", "concat:/a|/b", "/management/qbrx_1.cfg", "pipe:1",
                "file://op:pw%d-Zq@cam%d.example/etc/passwd" % (seed, seed)):
        R.append(Row("74 URL %r refused" % bad, 74, bytes([seed, 0, 0, 0, len(bad)]) + bad.encode(),
                     status(FAIL, 74)))
    R.append(Row("75 still the accepted URL", 75, [seed], data(75, play)))
    R.append(Row("74 demux 8 refused", 74, bytes([8, 0, 0, 0, 3]) + b"x:/", status(FAIL, 74)))
    R.append(Row("75 demux 8 refused", 75, [8], status(FAIL, 75)))

    # ---- streaming server
    rtsp = bytes([1]) + put(554, 2) + bytes([1]) + field("viewer%d" % seed, 32) + field("sec%d-Zq" % seed, 32) \
        + put(556, 2)
    R.append(Row("111 RTSP server set-up", 111, rtsp, status(OK, 111), timeout=20))
    R.append(Row("112 reads 111 back", 112, [], data(112, rtsp)))
    cfg.append(("qbrx.rtsp_setup.user_name", "viewer%d" % seed))
    cfg.append(("qbrx.rtsp_setup.need_auth", 1))

    # ---- storage
    lim = bytes([1]) + put(-1000 * seed, 4) + bytes([seed])
    R.append(Row("30 disk limit", 30, lim, status(OK, 30)))
    R.append(Row("31 reads 30 back", 31, [], data(31, lim)))
    cfg.append(("qbrx.disk_limit.limit_size", -1000 * seed))
    R.append(Row("145 channel mode 2 refused", 145, [2], status(FAIL, 145)))
    R.append(Row("164 unknown device fails", 164, [7, 1, 0, 0], status(FAIL, 164)))
    R.append(Row("165 no format runs", 165, [], data(165, [0])))
    if env == "media":
        R.append(Row("86 nothing mounted", 86, [], data(86, [255])))
        R.append(Row("100 device not in the storage list", 100, [1], status(FAIL, 100)))
        R.append(Row("235 disk information without a disk", 235, bytes([6]) + bytes(53),
                     data(235, bytes([2]) + bytes(31))))
        R.append(Row("235 partition information without a disk", 235, bytes([5, 1]) + bytes(52),
                     data(235, bytes([2]) + bytes(31))))
    R.append(Row("100 device 10 refused", 100, [10], status(FAIL, 100)))
    if env == "media":
        R.append(Row("145 no medium to export", 145, [1], status(FAIL, 145)))
        R.append(Row("145 no export", 145, [0], status(OK, 145)))
        R.append(Row("146 reads 145 back", 146, [], data(146, [0])))
    if env == "disk":
        R += disk_rows(seed, root)

    # more settings of the set rows above, as the file must hold them (89 and
    # 174 answer failure, yet store)
    mp = "qbrx.mux_%d." % m
    cfg += [(mp + "roi.dist_width", 640), (mp + "roi.source_width", 1280), (mp + "jitter_buffer.buff_size_ms", 250 + seed),
            (mp + "video_codec_ext.codec", 2), (mp + "video_frame_rate.time_laps", 5 + seed),
            (mp + "video_deinterlaced.level", seed), (mp + "snapshot_quality.quality", 70 + seed),
            (mp + "pip.width", 640 + seed), (mp + "split_setup.net_protocol", seed), (mp + "virtual_video.fps", 20 + seed),
            (mp + "ai_params.ai_ip", "10.0.0.%d" % seed), (mp + "ai_params.ai_gpio_on_period_ms", 500 * seed),
            (mp + "cap2mem.wait_return_ms", 100 * seed), (mp + "gige_camera.packet_size", 8000 + seed),
            (mp + "fake_Klv.fake_klv_mode", seed), (mp + "stan_params.tx_sap_ip", "239.1.1.%d" % seed),
            (mp + "web_rtc_per_mux.mode", 1), ("qbrx.web_rtc.port", 8889 + seed), ("qbrx.gige_capture.mode", seed),
            ("qbrx.sony_params.external_control", seed), ("qbrx.discovery_mode.mode", seed),
            ("qbrx.mount.mount_internal_mem", seed), ("qbrx.cfg_permission.permission", seed),
            ("qbrx.display.mode_index", seed), ("qbrx.panorama_setup.bg_width", 1920 * seed)]

    # ---- displays
    R.append(Row("134 channel 8 refused", 134, [8, 1], status(FAIL, 134)))
    R.append(Row("134 stop display", 134, [m, 0], status(OK, 134)))
    R.append(Row("119 display mode", 119, [seed], status(OK, 119)))
    R.append(Row("120 reads 119 back", 120, [], data(120, [seed])))
    R.append(Row("121 display mode name (empty text)", 121, [0, seed], data(121, bytes([0, seed]) + bytes(91))))
    R.append(Row("122 display 2 refused", 122, [2], status(FAIL, 122)))
    R.append(Row("122 current display 0", 122, [0],
                 shaped(122, 92, lambda p: p[0] == 0 and (p[1] == 2 or not any(p[2:])), "display 0, no text")))
    R.append(Row("118 no display mode 200", 118, [200], status(FAIL, 118)))
    R.append(Row("118 display name or failure", 118, [0],
                 either(status(FAIL, 118), shaped(118, 32, lambda p: p[0] == 0, "index byte"))))
    R.append(Row("172 display output", 172, [1, 2, 1, seed], status(OK, 172)))
    R.append(Row("173 reads 172 back", 173, [1], data(173, [1, 2, 1, seed])))
    R.append(Row("172 display 2 refused", 172, [2, 0, 0, 0], status(FAIL, 172)))
    R.append(Row("173 display 2 refused", 173, [2], status(FAIL, 173)))

    # ---- encoder and picture
    R.append(Row("47 encoding quality", 47, bytes([m, 1]) + put(4000 + v, 2) + bytes([25 + seed, 1]), status(OK, 47)))
    R.append(Row("48 reads 47 back", 48, [m], data(48, bytes([m, 1]) + put(4000 + v, 2) + bytes([25 + seed, 1]))))
    cfg.append(("qbrx.mux_%d.video_encode_quality.qFrame" % m, 26))
    cfg.append(("qbrx.mux_%d.video_encode_quality.IfreshCyclic" % m, 30))
    R.append(Row("49 frame rate", 49, [m, 25, 5 + seed, 1], status(OK, 49)))
    R.append(Row("50 reads 49 back", 50, [m], data(50, [m, 25, 5 + seed, 1])))
    roi = [m, 1, 160, 90, 2 + seed, 3, 80, 45]
    R.append(Row("51 ROI in units of 8", 51, roi, status(OK, 51)))
    R.append(Row("52 reads 51 back", 52, [m], data(52, roi)))
    R.append(Row("66 deinterlace", 66, [m, seed], status(OK, 66)))
    R.append(Row("67 reads 66 back (23 bytes)", 67, [m], data(67, bytes([m, seed]) + bytes(21))))
    jb = bytes([m, 1]) + put(3000 + v, 2) + put(250 + seed, 2)
    R.append(Row("68 jitter buffer", 68, jb, status(OK, 68)))
    R.append(Row("69 reads 68 back", 69, [m], data(69, jb)))
    R.append(Row("82 codec code 3 stores codec 4", 82, [m, 3, 1, 0, seed & 1, 2], status(OK, 82)))
    R.append(Row("83 answers code 3", 83, [m], data(83, [m, 3, 1, 0, seed & 1, 2])))
    R.append(Row("82 codec code 7 also stores codec 4", 82, [m, 7, 1, 0, 0, 0], status(OK, 82)))
    R.append(Row("83 answers code 3 again", 83, [m], data(83, [m, 3, 1, 0, 0, 0])))
    R.append(Row("82 codec code 1", 82, [m, 1, 0, 1, 0, 1], status(OK, 82)))
    R.append(Row("83 answers code 1", 83, [m], data(83, [m, 1, 0, 1, 0, 1])))
    R.append(Row("127 snapshot quality", 127, [m, 70 + seed], status(OK, 127)))
    R.append(Row("128 reads 127 back", 128, [m], data(128, [m, 70 + seed])))
    R.append(Row("39 of a channel that does not run", 39, [m],
                 shaped(39, 6, lambda p: p[0] == m, "channel byte"), json_form=False))
    R.append(Row("38 channel 8 refused", 38, [8, 1, 40, 25, 80, 45], status(FAIL, 38)))
    R.append(Row("39 channel 8 refused", 39, [8], status(FAIL, 39), json_form=False))
    for cid, n in ((47, 6), (49, 4), (51, 8), (66, 2), (68, 6), (82, 6), (127, 2)):
        R.append(Row("%d channel 8 refused" % cid, cid, bytes([8]) + bytes(n - 1), status(FAIL, cid)))
    for cid in (48, 50, 52, 67, 69, 83, 128):
        R.append(Row("%d channel 8 refused" % cid, cid, [8], status(FAIL, cid)))

    # ---- layout
    pip = bytes([m, 1]) + put(0x0F, 4) + put(640 + seed, 4) + put(360, 4) + bytes([15])
    R.append(Row("64 picture-in-picture", 64, pip, status(OK, 64)))
    R.append(Row("65 reads 64 back", 65, [m], data(65, pip)))
    split = bytes([m, 10, 20, 2, 2, seed])
    R.append(Row("89 split answers failure", 89, split, status(FAIL, 89)))
    R.append(Row("90 yet holds 89's change", 90, [m], data(90, split)))
    R.append(Row("195 virtual video", 195, [m, 2, 20 + seed], status(OK, 195)))
    R.append(Row("196 reads 195 back", 196, [m], data(196, [m, 2, 20 + seed])))
    text0 = "cam %d north" % seed
    ov0 = bytes([m, 0, 1, 5, 0, 2, 24, 10, 20, 1, 0]) + text0.encode() + b"\0"
    R.append(Row("53 overlay item 0 at position 5", 53, ov0, status(OK, 53)))
    ov2 = bytes([m, 2, 1, 5, 1, 3, 16, 30, 40, 3, 0]) + b"clock\0"
    R.append(Row("53 overlay item 2 at position 5, order 3", 53, ov2, status(OK, 53)))
    want54 = bytes([m, 0, 1, 5, 0, 2, 24, 10, 20, 3]) + field(text0, 79) + b"\0"
    R.append(Row("54 item 0 took item 2's order", 54, [m, 0], data(54, want54)))
    R.append(Row("54 item 4 refused", 54, [m, 4], status(FAIL, 54)))
    # the order given to item 0 lives in memory; only item 2 was written
    cfg += [("qbrx.mux_%d.user_overlay.text_0.order_by" % m, 1), ("qbrx.mux_%d.user_overlay.text_2.order_by" % m, 3),
            ("qbrx.mux_%d.user_overlay.text_0.text" % m, text0)]
    R.append(Row("53 item 4 refused", 53, bytes([m, 4]) + bytes(9) + b"x\0", status(FAIL, 53)))
    pano = put(1920 * seed, 4) + put(1080, 4) + put(0x102030, 4) + put(-16, 2) + put(0, 2) + put(640, 2) \
        + put(1280, 2) + bytes([0, 1, 2, seed & 1])
    R.append(Row("174 panorama answers failure", 174, pano, status(FAIL, 174)))
    R.append(Row("175 yet holds 174's change", 175, [], data(175, pano)))
    for cid, n in ((64, 15), (89, 6), (195, 3)):
        R.append(Row("%d channel 8 refused" % cid, cid, bytes([8]) + bytes(n - 1), status(FAIL, cid)))
    for cid in (65, 90, 196):
        R.append(Row("%d channel 8 refused" % cid, cid, [8], status(FAIL, cid)))

    # ---- motion detection
    vmd = bytes([m, 3, 4, 2]) + put(1500 + seed, 2) + bytes([5, 1, seed & 1])
    R.append(Row("205 motion detection answers failure", 205, vmd, status(FAIL, 205)))
    R.append(Row("206 yet holds 205's change", 206, [m], data(206, vmd)))
    R.append(Row("205 channel 8 refused", 205, bytes([8]) + vmd[1:], status(FAIL, 205)))
    R.append(Row("206 channel 8 refused", 206, [8], status(FAIL, 206)))
    cfg.append(("qbrx.mux_%d.vmd_params.start_action_ms" % m, 1500 + seed))

    # ---- AI detection and tracking
    ai = bytes([m, 1, 2, 0, 1, 1]) + put(9000 + seed, 2) + ip4("10.0.0.%d" % seed) + bytes([1, 0, 1, 17]) \
        + put(500 * seed, 4) + bytes([3])
    R.append(Row("78 AI parameters", 78, ai, status(OK, 78)))
    R.append(Row("79 reads 78 back", 79, [m], data(79, ai)))
    trk = bytes([m, 1]) + put(30 + seed, 4) + bytes([50, 60, 1]) + put(90, 2) + bytes([10, 20, 30, 1, 0, 0, 5, 6, 7,
                                                                                      8, 9, 2])
    R.append(Row("32 AI tracking", 32, trk, status(OK, 32)))
    R.append(Row("33 reads 32 back", 33, [m], data(33, trk)))
    R.append(Row("33 channel 8 refused", 33, [8], status(FAIL, 33)))
    R.append(Row("80 model name of entry 0", 80, [0], data(80, b"\0yolo\0\0")))
    R.append(Row("80 entry 1 not listed", 80, [1], status(FAIL, 80)))
    R.append(Row("80 entry 10 refused", 80, [10], status(FAIL, 80)))
    R.append(Row("71 re-identification model of entry 0", 71, [0], data(71, b"\0osnet_x1\0\0")))
    R.append(Row("71 entry 10 refused", 71, [10], status(FAIL, 71)))
    for cid, n in ((78, 21), (32, 23)):
        R.append(Row("%d channel 8 refused" % cid, cid, bytes([8]) + bytes(n - 1), status(FAIL, cid)))
    R.append(Row("79 channel 8 refused", 79, [8], status(FAIL, 79)))

    # ---- extended commands: inputs and cameras
    nurl = "srt://ing:key%d-Zq@10.1.2.%d:9000" % (seed, seed)
    R.append(Row("3/256 network stream input", EXT, ext(256, bytes([m, 1, len(nurl)]) + nurl.encode()),
                 status(OK, EXT)))
    R.append(Row("3/257 reads 3/256 back", EXT, ext(257, [m]),
                 data(EXT, ext(257, bytes([m, 1, len(nurl)]) + nurl.encode()))))
    cfg.append(("qbrx.mux_%d.net_streaming.url" % m, nurl))
    for bad in ("file:/etc/shadow", "subfile:,,start,0,end,0,,:/x"):
        R.append(Row("3/256 URL %r refused" % bad, EXT, ext(256, bytes([m, 0, len(bad)]) + bad.encode()),
                     status(FAIL, EXT)))
    R.append(Row("3/256 channel 8 refused", EXT, ext(256, bytes([8, 0, 6]) + b"udp://"), status(FAIL, EXT)))
    R.append(Row("3/257 unchanged", EXT, ext(257, [m]), data(EXT, ext(257, bytes([m, 1, len(nurl)]) + nurl.encode()))))
    R.append(Row("3/258 GigE capture", EXT, ext(258, [seed]), status(OK, EXT)))
    R.append(Row("3/259 reads 3/258 back", EXT, ext(259), data(EXT, ext(259, [seed]))))
    R.append(Row("3/260 block-camera control", EXT, ext(260, [seed]), status(OK, EXT)))
    R.append(Row("3/261 reads 3/260 back", EXT, ext(261), data(EXT, ext(261, [seed]))))
    R.append(Row("3/263 KLV mode", EXT, ext(263, [m, seed]), status(OK, EXT)))
    R.append(Row("3/264 reads 3/263 back", EXT, ext(264, [m]), data(EXT, ext(264, [m, seed]))))
    gige = bytes([m, 1]) + put(8000 + seed, 2)
    R.append(Row("3/265 GigE camera", EXT, ext(265, gige), status(OK, EXT)))
    R.append(Row("3/266 reads 3/265 back", EXT, ext(266, [m]), data(EXT, ext(266, gige))))
    c2m = bytes([m, 1]) + put(640, 2) + put(480 + seed, 2) + bytes([2, 1]) + put(100 * seed, 2)
    R.append(Row("3/298 capture to memory", EXT, ext(298, c2m), status(OK, EXT)))
    R.append(Row("3/299 reads 3/298 back", EXT, ext(299, [m]), data(EXT, ext(299, c2m))))
    R.append(Row("3/280 ping answers its sub-id", EXT, ext(280), data(EXT, ext(280))))
    for s, n in ((263, 2), (264, 1), (265, 4), (266, 1), (298, 10), (299, 1), (257, 1)):
        R.append(Row("3/%d channel 8 refused" % s, EXT, ext(s, bytes([8]) + bytes(n - 1)), status(FAIL, EXT)))

    if logs:
        def masked():
            t = logs.text()
            if ("pw%d-Zq" % seed) in t or ("key%d-Zq" % seed) in t:
                return "a URL password reached the system log"
            # 74 logs the URLs it refuses, 3/256 those it accepts
            if ("***@cam%d.example" % seed) not in t or ("***@10.1.2.%d" % seed) not in t:
                lines = [x for x in t.splitlines() if "example" in x or "10.1.2." in x]
                return "the URLs of 74 and 3/256 are not in the log with their user-info masked: %d log lines, " \
                    "those naming the hosts: %s" % (len(t.splitlines()), lines[:4])
            return ""
        R.append(Row("the log shows 74's and 3/256's URLs masked", None, b"", None, until=10, check=masked))

    # ---- extended: network services and flags
    R.append(Row("3/270 MTU", EXT, ext(270, bytes([1]) + put(1400 + seed, 2)), status(OK, EXT)))
    R.append(Row("3/271 reads 3/270 back", EXT, ext(271), data(EXT, ext(271, bytes([1]) + put(1400 + seed, 2)))))
    cfg.append(("qbrx.mtu_params.mtu", 1400 + seed))
    R.append(Row("3/272 NTP", EXT, ext(272, bytes([1]) + ip4("192.168.7.%d" % seed)), status(OK, EXT)))
    R.append(Row("3/273 reads 3/272 back", EXT, ext(273),
                 data(EXT, ext(273, bytes([1]) + ip4("192.168.7.%d" % seed)))))
    cfg.append(("qbrx.ntp_params.ip", "192.168.7.%d" % seed))
    for s_set, s_get in ((275, 276), (277, 278), (286, 287)):
        R.append(Row("3/%d flag" % s_set, EXT, ext(s_set, [seed]), status(OK, EXT)))
        R.append(Row("3/%d reads 3/%d back" % (s_get, s_set), EXT, ext(s_get), data(EXT, ext(s_get, [seed]))))
    R.append(Row("3/294 WebRTC of a channel", EXT, ext(294, [m, 1]), status(OK, EXT)))
    R.append(Row("3/295 reads 3/294 back", EXT, ext(295, [m]), data(EXT, ext(295, [m, 1]))))
    R.append(Row("3/296 WebRTC", EXT, ext(296, bytes([0]) + put(8889 + seed, 2)), status(OK, EXT)))
    R.append(Row("3/297 reads 3/296 back with an address", EXT, ext(297),
                 shaped(EXT, 9, lambda p: p[:5] == ext(297, bytes([0]) + put(8889 + seed, 2)), "mode and port")))
    R.append(Row("3/294 channel 8 refused", EXT, ext(294, [8, 1]), status(FAIL, EXT)))
    R.append(Row("3/295 channel 8 refused", EXT, ext(295, [8]), status(FAIL, EXT)))

    # ---- extended: DEF STAN 00-82 sources (no discovery list on this unit)
    R.append(Row("3/288 SAP address", EXT, ext(288, bytes([m]) + ip4("239.1.1.%d" % seed)), status(OK, EXT)))
    R.append(Row("3/289 reads 3/288 back", EXT, ext(289, [m]),
                 data(EXT, ext(289, bytes([m]) + ip4("239.1.1.%d" % seed)))))
    R.append(Row("3/288 channel 8 refused", EXT, ext(288, bytes([8]) + ip4("239.1.1.1")), status(FAIL, EXT)))
    R.append(Row("3/300 list count", EXT, ext(300), data(EXT, ext(300, [0]))))
    R.append(Row("3/301 entry 0 of an empty list", EXT, ext(301, [0]), status(FAIL, EXT)))
    R.append(Row("3/302 list update", EXT, ext(302), status(OK, EXT)))
    R.append(Row("3/303 name of 30 bytes refused", EXT, ext(303, bytes([m, 30]) + b"c" * 30), status(FAIL, EXT)))
    R.append(Row("3/303 camera of the channel", EXT, ext(303, bytes([m, 4]) + b"camA"), status(OK, EXT)))
    R.append(Row("3/304 empty list: no camera name", EXT, ext(304, [m]), data(EXT, ext(304, [m, 0]))))
    R.append(Row("3/303 channel 8 refused", EXT, ext(303, bytes([8, 4]) + b"camA"), status(FAIL, EXT)))

    # ---- extended: AI encoding
    aie = bytes([60, 1, 80, 15, 1]) + put(2000000 + seed, 4) + put(300000, 4) + bytes([0, 0, 10, 5]) \
        + put(30 + seed, 2) + bytes([1, 0]) + put(1000000, 4) + put(200, 4)
    R.append(Row("3/268 AI encoder", EXT, ext(268, aie), status(OK, EXT)))
    R.append(Row("3/267 reads 3/268 back (byte 15 is the AI channel)", EXT, ext(267),
                 shaped(EXT, 31, lambda p: p[:15] + p[16:] == ext(267, aie)[:15] + ext(267, aie)[16:],
                        "the 3/268 fields")))
    # a stream set-up with protocol 5 makes its channel the AI channel
    ai_setup = bytearray(setup)
    ai_setup[6] = 5
    R.append(Row("41 protocol 5 on channel %d" % m, 41, ai_setup, status(OK, 41)))
    R.append(Row("3/267 byte 15 names the AI channel", EXT, ext(267),
                 shaped(EXT, 31, lambda p: p[15] == m, "AI channel %d" % m)))
    cfg.append(("qbrx.ai_encode.mux", m))
    R.append(Row("41 protocol 1 again", 41, setup, status(OK, 41)))
    R.append(Row("3/269 class of a model without classes", EXT, ext(269, [0, 0]), status(FAIL, EXT)))
    R.append(Row("3/274 update of a class that does not exist", EXT, ext(274, [0, 0, 1, 2, 3, m]),
                 status(FAIL, EXT)))
    R.append(Row("3/282 region without classes (length 8)", EXT, ext(282, put(seed, 4) + bytes([0, 0])),
                 status(OK, EXT), ext_array=[282, seed, 0, 0, 9]))
    R.append(Row("3/282 region with one class (length 20)", EXT,
                 ext(282, put(seed, 4) + bytes([0, 0]) + put(1, 4) + put(50, 4) + put(60, 4)),
                 status(OK, EXT), ext_array=[282, seed, 0, 0, 1, 50, 60]))
    if seed == 1:  # a length byte the JSON form cannot give
        R.append(Row("3/282 length 21 refused", EXT,
                     ext(282, put(seed, 4) + bytes([0, 0]) + put(1, 4) + put(50, 4) + put(60, 4) + b"\0"),
                     status(FAIL, EXT)))
        R.append(Row("3/283 length 12 refused", EXT, ext(283, put(1, 4) + put(seed, 4) + bytes([0, 0])),
                     status(FAIL, EXT)))
    R.append(Row("3/283 polygon without points (length 11)", EXT, ext(283, put(1, 4) + put(seed, 4) + bytes([0])),
                 status(OK, EXT), ext_array=[283, 1, seed, 0]))
    R.append(Row("3/283 polygon with two points (length 27)", EXT,
                 ext(283, put(2, 4) + put(seed, 4) + bytes([1]) + put(10, 4) + put(20, 4) + put(30, 4) + put(40, 4)),
                 status(OK, EXT), ext_array=[283, 2, seed, 1, 10, 20, 30, 40, 99]))
    # AI-encoder commands to a channel that does not run
    R.append(Row("3/281 AI stills", EXT, ext(281, bytes([1]) + put(3, 4) + b"stills\0"), status(OK, EXT)))
    R.append(Row("3/284 AI region mode", EXT, ext(284, [m, 1]), status(OK, EXT), ext_array=[284, m, 1]))
    R.append(Row("3/285 AI debug", EXT, ext(285, [m, 1]), status(OK, EXT)))
    R.append(Row("3/284 channel 8 refused", EXT, ext(284, [8, 1]), status(FAIL, EXT), ext_array=[284, 8, 1]))

    # ---- extended: Varnok detection
    var = bytes([m, 1, 1, 0, 1]) + put(7000 + seed, 2) + ip4("10.9.8.%d" % seed) + bytes([5, 255, 0, 0, 2])
    R.append(Row("3/291 Varnok algorithm", EXT, ext(291, var), status(OK, EXT)))
    R.append(Row("3/290 reads 3/291 back", EXT, ext(290, [m]), data(EXT, ext(290, var))))
    R.append(Row("3/292 Varnok detection off", EXT, ext(292, [m, 0]), status(OK, EXT)))
    R.append(Row("3/293 answers without the sub-id", EXT, ext(293, [m]), data(EXT, [m, 0]),
                 json_expect=(3, 3, [293, m, 0])))
    want290 = bytearray(ext(290, var))
    want290[4] = 0
    R.append(Row("3/290 shows 3/292's change", EXT, ext(290, [m]), data(EXT, want290)))
    cfg.append(("qbrx.mux_%d.varnok_algo.port" % m, 7000 + seed))
    for s, n in ((290, 1), (291, 16), (292, 2), (293, 1)):
        R.append(Row("3/%d channel 8 refused" % s, EXT, ext(s, bytes([8]) + bytes(n - 1)), status(FAIL, EXT)))

    # ---- extended: thermal core (none on this unit)
    R.append(Row("3/279 operation 7 does nothing", EXT, ext(279, bytes([7]) + put(0, 2)), status(OK, EXT)))
    R.append(Row("3/279 NUC without a thermal core fails", EXT, ext(279, bytes([0]) + put(1, 2)), status(FAIL, EXT)))

    # ---- extended: sub-ids outside 256..304
    R.append(Row("3/255 refused", EXT, ext(255), status(FAIL, EXT), ext_array=[255]))
    R.append(Row("3/305 refused", EXT, ext(305), status(FAIL, EXT), ext_array=[305]))

    # ---- the rows that start something last: snapshots and the RTSP server off
    R.append(Row("129 snapshot without a name", 129, [m], status(OK, 129)))
    R.append(Row("129 snapshot with a name", 129, bytes([m]) + b"a.jpg", status(OK, 129)))
    return R, cfg


# ------------------------------- system, network, serial, time and device rows

GUARD = bytes([0x4C, 0x7D, 0x1B, 0x3C])  # the guard value the control clients share
LOG_CLASSES = ["SYSTEMLOG_ERROR", "SYSTEMLOG_WARNING", "SYSTEMLOG_INFO", "SYSTEMLOG_LOWLEVEL_INFO",
               "SYSTEMLOG_LOWLEVEL_DEBUG", "SYSTEMLOG_FULL_DEBUG", "SYSTEMLOG_MH_DYNAMIC_ENCODING", "SYSTEMLOG_MH_SNR",
               "SYSTEMLOG_MH_QUALITY", "SYSTEMLOG_DEBUG", "SYSTEMLOG_RTSP_LOG", "SYSTEMLOG_MH_UDP_BRIDGE",
               "SYSTEMLOG_MH_INFO", "SYSTEMLOG_MH_TEMERATURE", "SYSTEMLOG_QMRB_INFO", "SYSTEMLOG_QUAD_DVR_ERROR",
               "SYSTEMLOG_QUAD_DVR_INFO", "SYSTEMLOG_QUAD_DVR_DEBUG", "SYSTEMLOG_QUAD_DVR_STATUS",
               "SYSTEMLOG_TRVX_ERROR", "SYSTEMLOG_TRVX_INFO", "SYSTEMLOG_MERID_ERROR", "SYSTEMLOG_MERID_INFO",
               "SYSTEMLOG_MERID_DEBUG"]
APP_NAMES = ["APP_NAME_NONE", "APP_NAME_QUAD_DVR", "APP_NAME_TRVX", "APP_NAME_NAS_CONTROL", "APP_NAME_QUORRIL",
             "APP_NAME_MICROHARD", "APP_NAME_PYRRIN", "APP_NAME_HVK", "APP_NAME_KOLVET", "APP_NAME_PANORAMA",
             "APP_NAME_TRACKING"]
MAIN_FILES = ["/management/qbrx_%d.cfg" % (i + 1) for i in range(4)]
SUPERVISOR_PORT = 3200


class SerialPeer:
    """A device on a serial line: a pseudo-terminal whose slave is linked at
    a unit device path under the root; this client plays the far end."""

    def __init__(self, root, dev):
        import tty
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.link = root + dev
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.got = b""

    def read(self):
        while True:
            try:
                d = os.read(self.master, 4096)
            except OSError:
                return self.got
            if not d:
                return self.got
            self.got += d

    def write(self, b):
        os.write(self.master, bytes(b))

    def close(self):
        os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)


class Supervisor:
    """What the UDP server passes on to the supervisor (127.0.0.1:3200)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", SUPERVISOR_PORT))

    def take(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(70000)
        except socket.timeout:
            return None

    def drain(self):
        while self.take(0.01) is not None:
            pass


def nv_command_frame(c):
    """The gimbal's 20-byte command frame of a user command (dict)."""
    f = bytearray(20)
    f[0], f[1], f[2] = 0xB0, 0x3B, 0x77
    f[3] = (c["command_code"] | (0x40 if c["mode_select"] else 0) | (0x80 if c["high_flag"] else 0)) & 0xFF
    f[4] = (c["flags_byte"] | (0x04 if c["clear_bit2"] == 0 else 0) | (0x20 if c["clear_bit5"] == 0 else 0)
            | (0x40 if c["clear_bit6"] == 0 else 0)) & 0xFF
    f[5] = ((c["mode_value"] ^ (0x10 if c["toggle_flag"] else 0)) | ((c["range_code"] & 3) << 6)) & 0xFF
    f[7] = (c["zoom_code"] & 7) << 5
    f[9] = 1
    x, y = c["tilt_x"], c["tilt_y"]
    f[14] = ((0x80 if c["tilt_mode"] == 1 else 0) | (0x40 if c["tilt_mode"] == 2 else 0) | (((x >> 2) & 3) << 4)
             | (((y >> 2) & 3) << 2))
    f[15] = (x >> 4) & 0xFF
    f[16] = (y >> 4) & 0xFF
    f[17] = 0x80
    f[18] = ((x & 3) << 4) | ((y & 3) << 2)
    f[19] = sum(f[:19]) & 0xFF
    return bytes(f)


def nv_frame(kind, data16, bad=False):
    """A frame from the gimbal: sync, type byte, 16 data bytes, sum."""
    f = bytearray([0xB0, 0x3B, kind]) + bytes(data16)
    f.append((sum(f) & 0xFF) ^ (0x55 if bad else 0))
    return bytes(f)


def nv_status_reply(f):
    """The 66-byte reply of 220 that a status frame stands for."""
    def angle(raw):
        return raw * 360.0 / 16384.0

    def norm(a):
        return a - 360.0 if a > 180.0 else a
    A = (f[7] << 6) | ((f[9] >> 4) << 2) | ((f[4] >> 4) & 3)
    B = (f[11] << 6) | ((f[12] & 0x0F) << 2) | (f[4] & 3)
    C = (f[8] << 6) | ((f[9] & 0x0F) << 2) | (f[4] >> 6)
    D = (f[10] << 6) | ((f[12] >> 4) << 2) | ((f[4] >> 2) & 3)
    h = 100.0 / (1.03 ** f[5])
    vals = [norm(angle(A)), norm(angle(A) - norm(angle(B))), norm(angle(B)), norm(angle(C)),
            norm(angle(C) - norm(angle(D))), norm(angle(D)), h, h * 9.0 / 16.0]
    return bytes([f[3] & 0x1F, f[3] & 0x80]) + b"".join(struct.pack("<d", v) for v in vals)


def iface_addresses(name):
    """(MAC bytes, IPv4 bytes) of an interface of this network namespace, or None."""
    import fcntl
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        req = struct.pack("256s", name.encode()[:15])
        mac = fcntl.ioctl(s.fileno(), 0x8927, req)[18:24]  # SIOCGIFHWADDR
        addr = fcntl.ioctl(s.fileno(), 0x8915, req)[20:24]  # SIOCGIFADDR
        return mac, addr
    except OSError:
        return None
    finally:
        s.close()


def system_rows(seed, t, root, fwd):
    """Rows of the system, network, serial, time and device-control commands
    (a unit with the serial ports of the side file "/uart.cfg": 4 "COM5" on
    /dev/ttymxc4 and 6 with a long name, and a dummy "eth0")."""
    R, cfg = [], []
    udp = t.name == "udp"
    state = {}

    def check(name, fn, until=0, timeout=None):
        R.append(Row(name, None, b"", None, until=until, check=fn, timeout=timeout))

    def ask_is(cid, payload, *exps, timeout=None):
        return judge(t.ask(cid, bytes(payload), timeout=timeout), list(exps))

    def value(cid, payload):
        """The reply payload of a query whose reply has a generic layout, or None."""
        ans = t.ask(cid, bytes(payload))
        if ans[0] == "reply":
            return ans[2] if ans[1] == cid else None
        if ans[0] == "json" and ans[1] == cid:
            return payload_from_json(cid, ans[3])
        return None

    def cmd_log():
        try:
            with open(root + "/cmd.log") as f:
                return f.read()
        except OSError:
            return ""

    def main_file():
        return root + MAIN_FILES[state.get("cfg_index", 0)]

    # ---- the commands that UDP 3100 passes on to the supervisor (first: over
    # JSON they run on what the server's record still holds, which the rows
    # below overwrite)
    def passed_on(cid, payload, json_exp):
        def fn():
            fwd.drain()
            if udp:
                ans = t.ask(cid, bytes(payload), timeout=1.0)
                if ans[0] != "none":
                    return "answered on UDP 3100: %r" % (ans,)
                got, want = fwd.take(10), frame(cid, payload)
                return "" if got == want else "passed on %s, want %s" % (got.hex(" ") if got else None, want.hex(" "))
            why = judge(t.ask(cid, bytes(payload)), [json_exp])
            if why:
                return why
            got = fwd.take(0.5)
            return "" if got is None else "passed on from JSON 3030: " + got.hex(" ")
        return fn
    short247 = bytes([0]) + ip4("10.60.0.%d" % seed) + ip4("255.255.255.0") + ip4("10.60.0.1") + bytes([3])
    mode252 = bytes([2, 0, 0, 0, 0, seed, 1]) + ip4("10.61.0.%d" % seed) + ip4("255.255.255.0") + ip4("10.61.0.1")
    for cid, pl, exp in ((247, short247, status(FAIL, 247)), (248, b"", status(FAIL, 248)),
                         (249, b"", status(FAIL, 249)), (251, b"", status(FAIL, 251)),
                         (252, mode252, status(FAIL, 252)), (253, b"", data(253, [0])),
                         (255, b"", status(FAIL, 255))):
        check("%d %s" % (cid, "passed on to the supervisor, no answer" if udp else "answered, not passed on"),
              passed_on(cid, pl, exp))

    # ---- guarded commands
    R.append(Row("1 power off without the guard", 1, b"", status(FAIL, 1)))
    R.append(Row("1 power off with three guard bytes", 1, GUARD[:3], status(FAIL, 1)))
    R.append(Row("1 power off with the guard", 1, GUARD, status(OK, 1)))
    R.append(Row("12 factory default with a wrong guard", 12, GUARD[:3] + b"\x3d", status(FAIL, 12)))
    R.append(Row("15 reboot without the guard", 15, b"\x01\x02\x03\x04", status(FAIL, 15)))

    # ---- date and time
    mi = 5 + seed

    def set_date():
        n0 = len(cmd_log())
        why = ask_is(9, [13, mi, 0, 2, 3, 24], status(OK, 9))
        want = "date -s 2024.03.02-13:%02d:00\nhwclock -w\n" % mi
        return why or ("" if want in cmd_log()[n0:] else "commands %r, want %r" % (cmd_log()[n0:], want))
    check("9 runs date and hwclock", set_date)

    def bad_date():
        n0 = len(cmd_log())
        why = ask_is(9, [24, 0, 0, 1, 1, 24], status(FAIL, 9))
        return why or ("" if "date" not in cmd_log()[n0:] else "a command ran: %r" % cmd_log()[n0:])
    check("9 hour 24 refused, nothing run", bad_date)

    def clock_now():
        import datetime
        ans = t.ask(10, b"")
        try:
            if ans[0] == "reply":
                p = ans[2]
                if ans[1] != 10 or len(p) != 6:
                    return "reply %r" % (ans,)
                got = datetime.datetime(1900 + p[5], p[4], p[3], p[0], p[1], p[2])
            elif ans[0] == "json" and ans[1:3] == (10, 2):
                got = datetime.datetime.strptime(ans[3][0] + " " + ans[3][1], "%H:%M:%S %d/%m/%Y")
            else:
                return "reply %r" % (ans,)
        except (ValueError, TypeError) as e:
            return "not a date (%s): %r" % (e, ans)
        off = abs((got - datetime.datetime.now()).total_seconds())
        return "" if off < 120 else "%s is %d s off this machine's local time" % (got, off)
    check("10 answers the local time", clock_now)

    # ---- version, system information
    def version():
        ans = t.ask(11, b"")
        if ans[0] == "reply" and ans[1] == 11 and len(ans[2]) == 4:
            state["version"] = le(ans[2], 0, 4, True)
        elif ans[0] == "json" and ans[1:3] == (11, 1) and isinstance(ans[3][0], int):
            state["version"] = ans[3][0]
        else:
            return "reply %r" % (ans,)
        return "" if state["version"] > 0 else "version %d" % state["version"]
    check("11 version", version)
    eth0 = iface_addresses("eth0")

    def unit_text(path):
        try:
            with open(root + path, "rb") as f:
                return f.read().split(b"\0", 1)[0].rstrip(b"\n").decode()
        except OSError:
            return ""
    dt = "/proc/device-tree/drova_board_info/"

    def sysinfo(p):
        texts = all(p[o] == 0 for o in (19, 29, 62, 72, 77, 97, 117, 118))
        present = unit_text("/sys/devices/system/cpu/present")
        ok = texts and le(p, 31, 2) == 1800 and le(p, 73, 4, True) == state.get("version") \
            and p[30] == (ord(present[-1]) - 47 if present else 0) \
            and cstr(p, 0, 19) == (unit_text(dt + "board-version") or "Unknown")[:19] \
            and cstr(p, 20, 9) == (unit_text("/sys/devices/soc0/soc_id") or "Unknown")[:9] \
            and bytes(p[119:149]) == field(unit_text(dt + "board-name"), 30)
        if eth0:
            ok = ok and cstr(p, 78, 19) == socket.inet_ntoa(eth0[1]) \
                and cstr(p, 98, 19).lower() == ":".join("%02x" % b for b in eth0[0])
        return ok
    R.append(Row("113 system information (the board's files, version of 11, eth0's address and MAC)", 113, b"",
                 shaped(113, 149, sysinfo, "the layout, the board's texts, the version and eth0")))

    # ---- configuration file
    def cfg_index():
        p = value(14, b"")
        if p is None or len(p) < 1 or p[0] > 3:
            return "14 answered %r" % (p,)
        state["cfg_index"] = p[0]
        return ask_is(13, [p[0]], status(OK, 13)) or ask_is(14, b"", data(14, [p[0]]))
    check("13 selects the active file again, 14 reads it back", cfg_index)
    R.append(Row("13 index past the four files refused", 13, [4], status(FAIL, 13)))

    def crc():
        import zlib
        with open(main_file(), "rb") as f:
            c = zlib.crc32(f.read())
        c = c - (1 << 32) if c >= 1 << 31 else c
        return ask_is(254, b"", data(254, put(abs(c), 4)))
    check("254 the CRC-32 of the main file as read by 13", crc)

    # ---- logging
    lp = put(0x7, 4) + bytes([0]) + ip4("10.20.30.%d" % (40 + seed)) + put(4660 + seed, 2)
    R.append(Row("19 log parameters", 19, lp, status(OK, 19)))
    R.append(Row("20 reads 19 back", 20, b"", data(20, lp)))
    cfg += [("qbrx.log_params.dest_ip", "10.20.30.%d" % (40 + seed)), ("qbrx.log_params.dest_port", 4660 + seed)]
    R.append(Row("237 delete the logs", 237, b"", status(OK, 237)))
    for i, name in enumerate(LOG_CLASSES):
        R.append(Row("238 class %d" % i, 238, [i], data(238, bytes([i]) + field(name, 30))))
    R.append(Row("238 class 24 refused", 238, [24], status(FAIL, 238)))

    # ---- web login
    user, pw = "op%d" % seed, "pw%d-Zq" % seed
    up = user.encode() + b"\0" + pw.encode() + b"\0"
    R.append(Row("34 login on", 34, [1], status(OK, 34)))
    R.append(Row("35 reads 34 back", 35, b"", data(35, [1])))
    R.append(Row("36 a user's password", 36, up, data(36, [1])))
    R.append(Row("44 that user and password", 44, up, data(44, [1])))
    R.append(Row("44 a wrong password", 44, user.encode() + b"\0wrong\0", data(44, [0])))
    R.append(Row("36 a user name with ':' refused", 36, b"a:b\0x\0", data(36, [0])))
    R.append(Row("34 login off", 34, [0], status(OK, 34)))
    R.append(Row("35 reads 34 back", 35, b"", data(35, [0])))

    def no_clear_password():
        for d, _, names in os.walk(root):
            for n in names:
                f = os.path.join(d, n)
                try:
                    if os.path.isfile(f) and os.path.getsize(f) < 4 << 20:
                        with open(f, "rb") as h:
                            if pw.encode() in h.read():
                                return "the password in clear in " + f
                except OSError:
                    pass
        return ""
    check("the password is in no file under the root", no_clear_password)

    # ---- network interfaces
    def net(i, typ, en, mode, a, m, g, ign, lo, hi):
        return bytes([i, typ, en, mode]) + b"".join(ip4(x) for x in (a, m, g, ign, lo, hi))
    n1 = net(1, 0, 1, 1, "10.%d.2.3" % seed, "255.255.0.0", "10.%d.0.1" % seed, "9.9.9.9", "10.%d.0.10" % seed,
             "10.%d.0.20" % seed)
    R.append(Row("27 interface 1, static", 27, n1, status(OK, 27)))
    want1 = bytearray(n1)
    want1[16:20] = ip4("10.%d.0.0" % seed)  # subnet = address AND mask
    R.append(Row("28 reads 27 back with the subnet", 28, [1], data(28, want1)))
    n0 = net(0, 0, 0, 1, "10.%d.5.6" % seed, "255.255.255.0", "10.%d.5.1" % seed, "0.0.0.0", "10.%d.5.10" % seed,
             "10.%d.5.20" % seed)
    R.append(Row("27 interface 0 switched off", 27, n0, status(OK, 27)))
    want0 = bytearray(n0)
    want0[2] = 1  # interface 0 stays enabled
    want0[16:20] = ip4("10.%d.5.0" % seed)
    R.append(Row("28 interface 0 stays enabled", 28, [0], data(28, want0)))
    n3 = net(3, 0, 1, 1, "10.%d.7.7" % seed, "255.255.255.0", "10.%d.7.1" % seed, "0.0.0.0", "10.%d.7.10" % seed,
             "10.%d.7.20" % seed)
    R.append(Row("27 interface 3, static", 27, n3, status(OK, 27)))
    # interface 2 is not one that can be set: refused, interface 0 unchanged
    R.append(Row("27 interface 2 refused", 27, net(2, 0, 1, 1, "10.9.9.9", "255.0.0.0", "10.9.9.1", "0.0.0.0",
                                                         "10.9.9.2", "10.9.9.3"), status(FAIL, 27)))
    R.append(Row("28 interface 0 unchanged", 28, [0], data(28, want0)))
    R.append(Row("28 interface 5 refused", 28, [5], status(FAIL, 28)))
    if udp:
        # the local part of the supervisor's address commands on static interfaces
        a247 = bytes([0]) + ip4("10.%d.2.99" % seed) + ip4("255.255.255.0") + ip4("10.%d.2.1" % seed) + bytes([1])
        check("247 short form passed on", passed_on(247, a247, None))
        w = bytearray(want1)
        w[4:16] = a247[1:13]
        R.append(Row("28 shows 247's address on interface 1 (subnet kept)", 28, [1], data(28, w)))
        want1 = w
        l247 = bytes([2, 0xAA, 0xBB, 0xCC, 0xDD, seed]) + ip4("10.%d.7.99" % seed) + ip4("255.255.0.0") \
            + ip4("10.%d.7.2" % seed) + bytes([0]) + bytes([3]) + bytes(4)
        check("247 long form passed on", passed_on(247, l247, None))
        w3 = bytearray(n3)
        w3[16:20] = ip4("10.%d.7.0" % seed)
        w3[4:16] = l247[6:18]
        R.append(Row("28 shows 247's address on interface 3", 28, [3], data(28, w3)))
        m252 = bytes([2, 0, 0, 0, 1, seed, 1]) + ip4("10.%d.5.99" % seed) + ip4("255.255.0.0") \
            + ip4("10.%d.5.2" % seed)
        check("252 passed on", passed_on(252, m252, None))
        w0 = bytearray(want0)
        w0[4:16] = m252[7:19]
        R.append(Row("28 shows 252's address on interface 0", 28, [0], data(28, w0)))
    cfg += [("qbrx.net_interface.net_1.ip", ip_text(want1, 4)), ("qbrx.net_interface.net_1.subnet",
                                                                 "10.%d.0.0" % seed),
            ("qbrx.net_interface.net_0.is_enabled", 1)]
    if eth0:
        R.append(Row("55 eth0 present with its MAC and address", 55, [0], data(55, bytes([0, 1]) + eth0[0] + eth0[1])))
    R.append(Row("55 usb0 absent", 55, [1], data(55, bytes([1, 0]) + bytes(10))))
    R.append(Row("55 interface 5 refused", 55, [5], status(FAIL, 55)))
    R.append(Row("246 MAC answers failure", 246, [0, 2, 1, 2, 3, 4, seed], status(FAIL, 246)))
    R.append(Row("246 interface 5 refused", 246, [5, 2, 1, 2, 3, 4, 5], status(FAIL, 246)))

    # ---- serial ports
    R.append(Row("23 port 5 at 9600", 23, [5, 1, 2, 0, 2, 8], status(OK, 23)))
    R.append(Row("24 reads 23 back", 24, [5], data(24, [5, 1, 2, 0, 2, 8] + [0] * 6)))
    R.append(Row("23 code 9 stores 115200", 23, [5, seed % 2, 9, 1, 0, 7], status(OK, 23)))
    R.append(Row("24 answers code 6", 24, [5], data(24, [5, seed % 2, 6, 1, 0, 7] + [0] * 6)))
    cfg.append(("qbrx.uart_5.speed", 115200))
    R.append(Row("23 port 10 refused", 23, [10, 1, 2, 0, 0, 8], status(FAIL, 23)))
    R.append(Row("24 port 10 refused", 24, [10], status(FAIL, 24)))
    R.append(Row("101 name of port 4", 101, [4], data(101, bytes([0]) + field("COM5", 19) + bytes([0]))))
    R.append(Row("101 a long name cut to 19", 101, [6],
                 data(101, bytes([0]) + field("a_serial_port_with_a_long_name", 19) + bytes([0]))))
    R.append(Row("101 port 5 not in the side file", 101, [5], status(FAIL, 101)))
    R.append(Row("101 port 10 refused", 101, [10], status(FAIL, 101)))

    # a UDP bridge on port 4, whose serial line this client plays
    port = 7000 + seed
    line = SerialPeer(root, "/dev/ttymxc4")
    br = bytes([4, 1, 6, 0, 5, 1, 0, 0, 0, 0]) + put(port, 2) + ip4("0.0.0.0")
    R.append(Row("102 bridge 4 on, UDP server", 102, br, status(OK, 102)))

    def relays():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.2)
        try:
            word = b"ping%d" % seed
            end = time.monotonic() + 20
            while word not in line.read():
                if time.monotonic() > end:
                    return "nothing reached the serial line: %r" % line.got
                s.sendto(word, ("127.0.0.1", port))
                time.sleep(0.1)
            line.write(b"back%d" % seed)
            end = time.monotonic() + 10
            while time.monotonic() < end:
                try:
                    if s.recv(100) == b"back%d" % seed:
                        return ""
                except socket.timeout:
                    pass
            return "the serial line's answer did not come back"
        finally:
            s.close()
    check("the bridge relays both ways", relays)
    R.append(Row("103 reads 102 back", 103, [4], data(103, br)))
    off = bytes([4, 0, 16, 0, 5, 2, 0, 0, 0, 0]) + put(port, 2) + ip4("0.0.0.0")
    R.append(Row("102 bridge off, speed code 16 and data-size code 2 keep their values", 102, off, status(OK, 102)))
    R.append(Row("103 speed and data size unchanged", 103, [4],
                 data(103, bytes([4, 0, 6, 0, 5, 1, 0, 0, 0, 0]) + put(port, 2) + ip4("0.0.0.0"))))

    def port_free():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("0.0.0.0", port))
            return ""
        except OSError:
            return "the stopped bridge still holds UDP %d" % port
        finally:
            s.close()
    check("the stopped bridge let go of its port", port_free, until=10)
    check("the serial line is free again", lambda: line.close() or "")
    cfg.append(("qbrx.uart_to_eth.uart_4.port", port))
    R.append(Row("103 port 5 not in the side file", 103, [5], status(FAIL, 103)))
    R.append(Row("102 bridge 10 refused", 102, bytes([10]) + off[1:], status(FAIL, 102)))
    R.append(Row("103 bridge 10 refused", 103, [10], status(FAIL, 103)))
    ds = bytes([2, seed]) + ip4("192.168.5.%d" % seed) + put(8000 + seed, 2) + bytes([1, 3, 4, 1, seed])
    R.append(Row("106 data source 2", 106, ds, status(OK, 106)))
    R.append(Row("107 reads 106 back", 107, [2], data(107, ds)))
    R.append(Row("106 source 4 refused", 106, bytes([4]) + ds[1:], status(FAIL, 106)))
    R.append(Row("107 source 4 refused", 107, [4], status(FAIL, 107)))

    # ---- time source
    R.append(Row("141 offset byte 250", 141, [1, 250], status(OK, 141)))
    R.append(Row("142 reads 141 back", 142, b"", data(142, [1, 250])))
    R.append(Row("141 offset 12", 141, [seed, 12], status(OK, 141)))
    R.append(Row("142 reads 141 back", 142, b"", data(142, [seed, 12])))
    cfg += [("qbrx.time_source.offset", 12), ("qbrx.time_source.src", seed)]

    # ---- hardware errors, temperature, LEDs
    def hw_errors():
        p = value(94, b"")
        if p is None or len(p) != 1:
            return "94 answered %r" % (p,)
        n = p[0]
        why = ask_is(95, [n], status(FAIL, 95)) or ask_is(95, [255], status(FAIL, 95))
        if not why and n > 0:
            why = ask_is(95, [0], shaped(95, 63, lambda q: q[0] == 0 and 0 in q[3:], "entry 0"))
        return why
    check("94 count, 95 entries below it only", hw_errors)
    R.append(Row("96 reset answers failure", 96, b"", status(FAIL, 96)))

    def temperature_text(p):
        t = p.split(b"\0", 1)[0]
        try:
            int(t.decode())
        except ValueError:
            return False
        return b"\0" in p and not any(p[len(t) + 1:])
    thermal = root + "/sys/class/thermal/thermal_zone0/temp"

    def sensor(text):
        def fn():
            if text is None:
                if os.path.exists(thermal):
                    os.remove(thermal)
                return ""
            os.makedirs(os.path.dirname(thermal), exist_ok=True)
            with open(thermal, "w") as f:
                f.write(text)
            return ""
        return fn
    check("a thermal sensor at 47.9 degrees", sensor("47900\n"))
    R.append(Row("110 temperature as decimal text", 110, b"",
                 shaped(110, None, lambda p: temperature_text(p) and p.split(b"\0", 1)[0] == b"47",
                        "47 and its NUL")))
    check("no thermal sensor", sensor(None))
    R.append(Row("110 fails without a sensor", 110, b"", status(FAIL, 110)))
    R.append(Row("181 LED state: no LED records", 181, [0], status(FAIL, 181)))

    # ---- applications
    for i, name in enumerate(APP_NAMES):
        R.append(Row("204 application %d" % i, 204, [i], data(204, bytes([0]) + field(name, 24) + bytes([0]))))
    R.append(Row("204 application 11 refused", 204, [11], status(FAIL, 204)))

    def app_file(want):
        def fn():
            f = root + "/management/APP_RUN"
            if want is None:
                return "" if not os.path.exists(f) else "APP_RUN left"
            try:
                with open(f) as h:
                    got = h.read()
            except OSError as e:
                return str(e)
            return "" if got.rstrip("\n") == want else "APP_RUN holds %r, want %r" % (got, want)
        return fn
    R.append(Row("168 application 9", 168, [9], data(168, [9])))
    check("the personality file names it", app_file("PANORAMA"))
    R.append(Row("169 reads 168 back", 169, b"", data(169, [9])))
    R.append(Row("168 application 12 (past the table) refused", 168, [12], status(FAIL, 168)))
    R.append(Row("169 unchanged", 169, b"", data(169, [9])))
    R.append(Row("168 application 0", 168, [0], data(168, [0])))
    check("the personality file is gone", app_file(None))
    R.append(Row("169 reads 168 back", 169, b"", data(169, [0])))

    # ---- device-control settings: set, read back, and in the main file
    m = 2 + seed
    onv = bytes([1, seed]) + put(8080 + seed, 2)
    R.append(Row("183 ONVIF settings", 183, onv, status(OK, 183)))
    R.append(Row("184 reads 183 back", 184, b"", data(184, onv)))
    pd = bytes([1]) + put(9600 * seed, 4) + put(7 + seed, 2)
    R.append(Row("189 Pelco-D settings", 189, pd, status(OK, 189)))
    R.append(Row("190 reads 189 back", 190, b"", data(190, pd)))
    R.append(Row("224 Zarn settings", 224, [50 + seed, seed % 2], status(OK, 224)))
    R.append(Row("225 reads 224 back", 225, b"", data(225, [50 + seed, seed % 2])))
    R.append(Row("233 lost-camera action of channel %d" % m, 233, [m, seed], status(OK, 233)))
    R.append(Row("234 reads 233 back", 234, [m], data(234, [m, seed])))
    R.append(Row("233 channel 8 refused", 233, [8, 1], status(FAIL, 233)))
    R.append(Row("234 channel 8 refused", 234, [8], status(FAIL, 234)))
    tav = put(5000 + seed, 2) + ip4("10.0.0.%d" % seed) + bytes([1]) + put(6000 + seed, 2) + ip4("10.0.1.%d" % seed) \
        + bytes([2]) + put(16000, 2) + put(7100 + seed, 2) + put(7200 + seed, 2) + bytes([1]) + put(90 + seed, 2) \
        + bytes([1, 0, 1])
    R.append(Row("241 Tavin settings", 241, tav, status(OK, 241)))
    R.append(Row("242 reads 241 back", 242, b"", data(242, tav)))

    # ---- the gimbal on /dev/ttymxc0, played by this client
    gimbal = SerialPeer(root, "/dev/ttymxc0")
    nv = dict(mode_select=1, zoom_code=5, command_code=0x0A, tilt_x=0xABC, tilt_y=0x123 + seed, flags_byte=0x01,
              tilt_mode=2, high_flag=0, toggle_flag=1, mode_value=3, range_code=2, clear_bit6=1, clear_bit5=0,
              clear_bit2=1)
    p219 = bytes([1, nv["mode_select"], nv["zoom_code"], nv["command_code"]]) + put(nv["tilt_x"], 4) \
        + put(nv["tilt_y"], 4) + bytes(4) + bytes([nv[k] for k in ("flags_byte", "tilt_mode", "high_flag",
                                                                   "toggle_flag", "mode_value", "range_code",
                                                                   "clear_bit6", "clear_bit5", "clear_bit2")]) \
        + bytes(1)
    R.append(Row("219 gimbal command", 219, p219, status(OK, 219)))
    want_frame = nv_command_frame(nv)
    check("the gimbal receives the command frame again and again",
          lambda: "" if gimbal.read().count(want_frame) >= 2 else "frames: %s" % gimbal.got[-60:].hex(" "), until=10)
    R.append(Row("220 zeros before any status", 220, [1], data(220, bytes(66))))
    good = nv_frame(0x77, [0x85, 0x4B, 10, 0, 0x80, 0x80, 0x21, 0x40, 0x10, 0x35 + seed] + [0] * 6)

    def status_shown(f, want):
        def fn():
            if f:
                gimbal.write(f)
            return ask_is(220, [1], data(220, want))
        return fn
    check("220 decodes the gimbal's status", status_shown(good, nv_status_reply(good)), until=10)
    other = [0x82, 0x11, 3, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60] + [0] * 6

    def ignored(f):
        def fn():
            gimbal.write(f)
            time.sleep(0.3)
            return ask_is(220, [1], data(220, nv_status_reply(good)))
        return fn
    check("a status with a wrong sum is dropped", ignored(nv_frame(0x77, other, bad=True)))
    check("a frame of another type is not a status", ignored(nv_frame(0x78, other)))
    R.append(Row("219 switch 0 ends the gimbal", 219, bytes([0]) + p219[1:], status(FAIL, 219)))

    def quiet():
        gimbal.read()
        n = len(gimbal.got)
        time.sleep(0.3)
        return "" if len(gimbal.read()) == n else "frames still come after the gimbal ended"
    check("no more frames after it ended", quiet)
    R.append(Row("220 switch 0: no gimbal", 220, [0], status(FAIL, 220)))
    check("the gimbal's line is free again", lambda: gimbal.close() or "")
    cfg += [("qbrx.onvif.forward_port", 8080 + seed), ("qbrx.pelco_d.uart_speed", 9600 * seed),
            ("qbrx.qmrb_param.quality", 50 + seed), ("qbrx.quad_setup.UDP_server_port", 7200 + seed)]
    return R, cfg


def final_rows(seed, t, root, fwd):
    """The rows that end a unit's life: factory default and reboot with the
    guard (the runner only logs "reboot"), and 250."""
    R = []
    udp = t.name == "udp"

    def cmd_log():
        try:
            with open(root + "/cmd.log") as f:
                return f.read()
        except OSError:
            return ""
    R.append(Row("14 active file", 14, b"", data(14, [0])))
    R.append(Row("12 factory default with the guard", 12, GUARD, status(OK, 12)))
    R.append(Row("the active main file is gone", None, b"", None,
                 check=lambda: "" if not os.path.exists(root + MAIN_FILES[0]) else "still there"))
    R.append(Row("the other main files stay", None, b"", None,
                 check=lambda: "" if all(os.path.exists(root + f) for f in MAIN_FILES[1:]) else "one is gone"))
    R.append(Row("15 reboot with the guard", 15, GUARD, status(OK, 15)))
    R.append(Row("the reboot command ran (logged only)", None, b"", None, until=20,
                 check=lambda: "" if "\nreboot\n" in "\n" + cmd_log() else "no reboot in the command log"))

    def reboot_dizez():
        fwd.drain()
        if udp:
            ans = t.ask(250, b"", timeout=1.0)
            if ans[0] != "none":
                return "answered on UDP 3100: %r" % (ans,)
            got = fwd.take(10)
            return "" if got == frame(250, b"") else "passed on %r" % got
        why = judge(t.ask(250, b""), [status(FAIL, 250)])
        return why or ("" if fwd.take(0.5) is None else "passed on from JSON 3030")
    R.append(Row("250 %s" % ("passed on, no answer" if udp else "answered with failure"), None, b"", None,
                 check=reboot_dizez))
    return R, []


# ------------------------------------------------------------------- running


class Harness:
    def __init__(self, t, verbose):
        self.t, self.verbose = t, verbose
        self.failures = []
        self.passed = 0
        self.ts_sock = None

    def note(self, row, why):
        self.failures.append("%s %-55s %s" % (self.t.name, row.name, why))

    def hook(self, row):
        if row.before == "listen_ts":
            self.ts_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.ts_sock.bind(("127.0.0.1", 5000))
        elif row.before == "check_ts":
            self.ts_sock.settimeout(30)
            try:
                pkt = self.ts_sock.recv(70000)
                if len(pkt) < 188 or pkt[0] != 0x47:
                    self.note(row, "not MPEG-TS: %s" % pkt[:8].hex(" "))
                else:
                    self.passed += 1
            except socket.timeout:
                self.note(row, "nothing within 30 s")
            self.ts_sock.close()
            return True
        return False

    def one(self, row):
        if self.hook(row):
            return
        if row.check:
            deadline = time.monotonic() + row.until
            while True:
                why = row.check()
                if not why or time.monotonic() >= deadline:
                    break
                time.sleep(0.25)
            if why:
                self.note(row, why)
            else:
                self.passed += 1
            return
        if self.t.name == "json" and not row.json_form:
            if row.cid in NO_JSON:
                exp = [status(FAIL, row.cid)]
            else:
                return
        else:
            exp = row.expect
        deadline = time.monotonic() + row.until
        while True:
            ans = self.t.ask(row.cid, row.payload, row.ext_array, row.timeout)
            why = judge(ans, exp, row.json_expect)
            if not why or time.monotonic() >= deadline:
                break
            time.sleep(0.25)
        if why:
            self.note(row, why)
        else:
            self.passed += 1
        if self.verbose:
            print("%s %s: %s" % (self.t.name, row.name, why or "ok"), flush=True)


def wait_ready(t, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ans = t.ask(EXT, ext(280), timeout=0.5)
        if ans[0] != "none":
            t.drain()
            return True
    return False


# --------------------------------------------------------------- Microhard radio
# The radio rows (209-213, 216) against a radio console on 192.168.0.81 that
# accepts user "admin" with the password MH_PASS and holds the values below.

MH_PASS = "mh-pass-Zq"
MH_VALUES = dict(radio=1, band=1, freq=40, txpower=27, distance=3000, mimo=(1, 0), vmode=2, vrate=5, netid="abc")


def mh_text(text, n):
    b = text.encode()[:n]
    return b + bytes(n - len(b))


def mh_connect(request, password, mux=0, ip="192.168.0.81"):
    return bytes([request, mux]) + ip4(ip) + mh_text("admin", 20) + mh_text(password, 20)


def mh_rf(freq, netid):
    return bytes([1, 0, freq, 20]) + struct.pack("<i", 500) + bytes([1, 1, 3, 4]) + netid + b"\0"


def microhard_run(t):
    """One pass over the radio rows; the disagreements."""
    failures = []

    def expect(what, cid, payload, want_status=None, check=None, timeout=None):
        ans = t.ask(cid, payload, timeout=timeout)
        if ans[0] != "reply":
            failures.append("%s: %s" % (what, ans[1]))
            return None
        _, rid, p = ans
        if want_status is not None:
            if rid != STATUS_ID or p[:2] != bytes([want_status, cid]):
                failures.append("%s: want status %02x, got id %d %s" % (what, want_status, rid, p.hex(" ")))
            return None
        if rid != cid:
            failures.append("%s: want data, got id %d %s" % (what, rid, p.hex(" ")))
            return None
        if check:
            why = check(p)
            if why:
                failures.append("%s: %s (%s)" % (what, why, p.hex(" ")))
        return p

    for cid in (210, 213, 216):
        expect("no radio %d" % cid, cid, b"", FAIL)
    expect("no radio 209", 209, mh_rf(9, b"x"), FAIL)
    expect("211 drop", 211, mh_connect(0, MH_PASS), FAIL)
    expect("211 wrong password", 211, mh_connect(1, "not-it"), FAIL, timeout=30)
    # The object exists, the radio refuses its login: never read yet -> OK.
    expect("210 never read", 210, b"", OK, timeout=60)
    expect("211 connect", 211, mh_connect(1, MH_PASS), OK, timeout=30)

    def lan(p):
        if len(p) != 45 or p[0] != 0 or p[1:5] != ip4("192.168.0.81"):
            return "mux or address"
        if cstr(p, 5, 20) != "admin" or cstr(p, 25, 20) != MH_PASS:
            return "user or password"
        return None
    expect("212 lan", 212, b"", check=lan)

    v = MH_VALUES

    def rf(p):
        want = bytes([v["radio"], v["band"], v["freq"], v["txpower"]]) + struct.pack("<i", v["distance"]) + \
            bytes([v["mimo"][0], v["mimo"][1], v["vmode"], v["vrate"]]) + mh_text(v["netid"], 20)
        return None if p == want else "want %s" % want.hex(" ")
    expect("210 read", 210, b"", check=rf, timeout=30)
    expect("209 frequency 8", 209, mh_rf(8, b"net_1"), FAIL)
    expect("209 frequency 70", 209, mh_rf(70, b"net_1"), FAIL)
    expect("209 write", 209, mh_rf(9, b"net_1"), OK, timeout=30)
    expect("209 control characters", 209, mh_rf(69, b"a\nAT+MSREB"), OK, timeout=30)

    def status_page(p):
        if len(p) != 320:
            return "length %d" % len(p)
        if cstr(p, 40, 20) != "abc":
            return "network text"
        if cstr(p, 280, 20) != "27" or cstr(p, 300, 20) != "1234567890123456789":
            return "SNR or RSSI text"
        return None
    expect("213 status", 213, b"", check=status_page, timeout=30)
    expect("216 not streaming", 216, b"", FAIL)
    expect("211 drop at the end", 211, mh_connect(0, MH_PASS), FAIL)
    expect("210 after the drop", 210, b"", FAIL)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--transport", choices=("udp", "json"), required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--env", choices=("media", "disk", "system", "final", "microhard"), default="media")
    ap.add_argument("--root", default="", help="the unit root as this process sees it (disk)")
    ap.add_argument("--timeout", type=float, default=15.0)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    t = (Udp if a.transport == "udp" else Json)(a.host, a.timeout)
    if not wait_ready(t, 60):
        print("the program does not answer on %s" % a.transport)
        return 2
    if a.env == "microhard":
        failures = microhard_run(t)
        for line in failures:
            print("MISMATCH " + line)
        print("%s: %d radio rows disagree" % (a.transport, len(failures)))
        return 0 if not failures else 1
    seed = 1 if a.transport == "udp" else 2
    try:
        logs = LogListener()
    except OSError as e:
        print("no log listener on 127.0.0.1:4100 (%s): the log rows are left out" % e)
        logs = None
    if a.env in ("system", "final"):
        fwd = Supervisor()
        table, cfg = (system_rows if a.env == "system" else final_rows)(seed, t, a.root, fwd)
    else:
        table, cfg = rows(seed, a.env, a.root, logs)
    h = Harness(t, a.verbose)
    for row in table:
        h.one(row)
    if logs:
        seen = logs.text()
        for secret in ("sec%d-Zq" % seed, "pw%d-Zq" % seed, "key%d-Zq" % seed):
            if secret in seen:
                h.failures.append("%s a secret (%s) reached the system log" % (t.name, secret))
    for line in h.failures:
        print("MISMATCH " + line)
    for path, value in cfg:
        print("CFG %s %s" % (path, value))
    print("%s: %d rows agree, %d disagree" % (a.transport, h.passed, len(h.failures)))
    return 0 if not h.failures else 1


if __name__ == "__main__":
    sys.exit(main())
