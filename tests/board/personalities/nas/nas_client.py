#!/usr/bin/env python3
"""A NAS control client written from the protocol tables alone.

Header (6 bytes): E4, type, sequence, uint16 LE body length, CRC-8 of the
whole message with the CRC byte counted as 0 (reflected polynomial 0xAB,
start 0, no final XOR).

    nas_client.py HOST PORT SCENARIO [ARGS]   exit 0 when every reply matches
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from hostile_tcp import hostile_connections  # noqa: E402


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xAB if crc & 1 else crc >> 1
    return crc


assert crc8(b"abc") == 0x78


def message(mtype, seq, body=b"", bad_crc=False, length=None):
    n = len(body) if length is None else length
    raw = bytearray(struct.pack("<BBBHB", 0xE4, mtype, seq, n, 0) + body)
    raw[5] = crc8(raw)
    if bad_crc:
        raw[5] ^= 0x5A
    return bytes(raw)


def name_field(name):
    raw = name.encode() if isinstance(name, str) else name
    return raw + b"\0" * (30 - len(raw)) if len(raw) < 30 else raw[:30]


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def read_n(sock, n, timeout=10.0):
    sock.settimeout(timeout)
    out = b""
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            fail("connection closed after %d of %d bytes" % (len(out), n))
        out += part
    return out


def check_crc(msg):
    raw = bytearray(msg)
    got = raw[5]
    raw[5] = 0
    if crc8(raw) != got:
        fail("reply crc %02x, computed %02x" % (got, crc8(raw)))


def read_ack(sock, want_type, want_result, seq):
    msg = read_n(sock, 14)
    check_crc(msg)
    sync, mtype, s, length, _, result, rtype = struct.unpack("<BBBHBiI", msg)
    if (sync, mtype, s, length) != (0xE4, 7, seq, 8):
        fail("ack header %r" % (msg[:6].hex(),))
    if (result, rtype) != (want_result, want_type):
        fail("ack type %d result %d, want type %d result %d" % (rtype, result, want_type, want_result))


def expect_silence(sock, seconds=0.4):
    sock.settimeout(seconds)
    try:
        data = sock.recv(100)
    except socket.timeout:
        return
    fail("unexpected reply %r" % data.hex())


def connect(host, port):
    """Connects once the server listens (it may still be starting)."""
    end = time.monotonic() + 30
    while True:
        try:
            return socket.create_connection((host, port), timeout=10)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def scenario_script(sock, results):
    # results: the stand-in partition manager's answers, "add,remove,remove_all,format,rename"
    r_add, r_del, r_all, r_fmt, r_ren = (int(x) for x in results.split(","))
    sock.sendall(message(0, 3, name_field("video") + struct.pack("<h", 1)))
    read_ack(sock, 0, r_add, 3)
    sock.sendall(message(5, 4))
    lst = read_n(sock, 134)
    check_crc(lst)
    if lst[:5] != bytes([0xE4, 8, 4, 128, 0]):
        fail("list header %s" % lst[:6].hex())
    entries = [struct.unpack_from("<30sh", lst, 6 + 32 * i) for i in range(4)]
    names = [(e[0].split(b"\0")[0].decode(), e[1]) for e in entries]
    if names[0] != ("video", 1) or any(n != ("", 0) for n in names[1:]):
        fail("list %r" % names)
    sock.sendall(message(6, 9))
    info = read_n(sock, 18)
    check_crc(info)
    if info[:5] != bytes([0xE4, 9, 9, 0x0C, 0]):
        fail("disk info header %s" % info[:6].hex())
    print("DISK", *struct.unpack_from("<iii", info, 6))
    sock.sendall(message(3, 5, name_field("video")))
    read_ack(sock, 3, r_fmt, 5)
    sock.sendall(message(4, 6, name_field("video") + name_field("films")))
    read_ack(sock, 4, r_ren, 6)
    sock.sendall(message(1, 7, name_field("films")))
    read_ack(sock, 1, r_del, 7)
    sock.sendall(message(2, 8))
    read_ack(sock, 2, r_all, 8)
    # Names that must never reach a tool.
    for seq, bad in enumerate(["../x", "a b", b"A" * 30, ""], start=20):
        sock.sendall(message(0, seq, name_field(bad) + struct.pack("<h", 1)))
        read_ack(sock, 0, 1, seq)
    sock.sendall(message(4, 30, name_field("video") + name_field("x/y")))
    read_ack(sock, 4, 1, 30)
    # An unknown type is acknowledged with result 0.
    sock.sendall(message(12, 31))
    read_ack(sock, 12, 0, 31)
    # A wrong CRC gets nothing; the next request is served.
    sock.sendall(message(2, 32, bad_crc=True))
    expect_silence(sock)
    sock.sendall(message(12, 33))
    read_ack(sock, 12, 0, 33)
    # A request split over two segments 150 ms apart.
    raw = message(1, 34, name_field("video"))
    sock.sendall(raw[:4])
    time.sleep(0.15)
    sock.sendall(raw[4:])
    read_ack(sock, 1, r_del, 34)
    # A body too large for any request: read away, no reply, the session goes on.
    sock.sendall(message(2, 35, b"\x11" * 5000))
    expect_silence(sock)
    sock.sendall(message(12, 36))
    read_ack(sock, 12, 0, 36)


def scenario_timed(host, port):
    """Two clients connect and send at once; each reply comes after the
    server's pause for a new client, neither waits for the other's."""
    start = time.monotonic()
    a = connect(host, port)
    b = connect(host, port)
    a.sendall(message(12, 1))
    b.sendall(message(12, 2))
    read_ack(a, 12, 0, 1)
    ta = time.monotonic() - start
    read_ack(b, 12, 0, 2)
    tb = time.monotonic() - start
    print("TIMES %.3f %.3f" % (ta, tb))
    if ta < 1.8 or tb < 1.8:
        fail("a reply came before the pause for a new client")
    if tb > 3.9:
        fail("the second client waited for the first (%.3f s)" % tb)


def scenario_hostile(host, port, count):
    """`count` short hostile connections from four addresses, 20 at a time:
    garbage, a wrong CRC, half a header, nothing, an oversized length, or a
    request; each sends, shuts its side and reads until the unit has closed
    its side too."""
    kinds = [b"\x00\x13\xff" * 20, message(12, 1, bad_crc=True), message(12, 2)[:3], b"",
             message(12, 3, length=4095), message(12, 4), message(2, 5, bad_crc=True) + message(6, 6)]
    done, _ = hostile_connections(host, port, count, kinds)
    if done != count:
        fail("only %d of %d connections ended" % (done, count))


def main():
    host, port, scenario = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if scenario == "script":
        scenario_script(connect(host, port), sys.argv[4])
    elif scenario == "timed":
        scenario_timed(host, port)
    elif scenario == "hostile":
        scenario_hostile(host, port, int(sys.argv[4]))
    elif scenario == "disk":
        s = connect(host, port)
        s.sendall(message(6, 9))
        info = read_n(s, 18)
        check_crc(info)
        if info[:5] != bytes([0xE4, 9, 9, 0x0C, 0]):
            fail("disk info header %s" % info[:6].hex())
        print("DISK", *struct.unpack_from("<iii", info, 6))
    elif scenario == "call":
        # call TYPE SEQ [NAME [NAME2|SIZE]]: one request, prints the result
        s = connect(host, port)
        mtype, seq = int(sys.argv[4]), int(sys.argv[5])
        body = b""
        if mtype == 0:
            body = name_field(sys.argv[6]) + struct.pack("<h", int(sys.argv[7]))
        elif mtype in (1, 3):
            body = name_field(sys.argv[6])
        elif mtype == 4:
            body = name_field(sys.argv[6]) + name_field(sys.argv[7])
        s.sendall(message(mtype, seq, body))
        if mtype == 5:
            lst = read_n(s, 134)
            check_crc(lst)
            for i in range(4):
                n, size = struct.unpack_from("<30sh", lst, 6 + 32 * i)
                if n[0]:
                    print("PART", n.split(b"\0")[0].decode(), size)
        else:
            msg = read_n(s, 14, timeout=120)
            check_crc(msg)
            print("RESULT", struct.unpack_from("<i", msg, 6)[0])
    else:
        fail("unknown scenario " + scenario)
    print("OK")


if __name__ == "__main__":
    main()
