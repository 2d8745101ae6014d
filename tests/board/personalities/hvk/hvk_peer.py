#!/usr/bin/env python3
"""An HVK status listener (and network-stream sender), written from the
datagram table alone: 59 bytes, little-endian, packed:
  0 u8 board id, 1 u32 version, 5 u32 2, 9 u8 temperature, 10 u8 inputs,
  11 u32 0, 15 u32 configuration CRC, 19 u8 camera 0, 20 u8 camera 4,
  21 u8 network stream, 22..58 zero.

    hvk_peer.py probe IFADDR EXPECT_HEX21 SEND_GROUP SEND_PORT
        joins 228.10.10.10:4441 on IFADDR; checks every datagram (size, TTL 4,
        bytes 0..20 == EXPECT_HEX21, 22..58 zero); expects byte 21 = 0, then
        sends to SEND_GROUP:SEND_PORT from IFADDR until byte 21 = 1, stops,
        and expects byte 21 = 0 again. Exit 0 when all held.
    hvk_peer.py listen IFADDR CONFIG_FILE
        joins as above and checks one datagram: 59 bytes, TTL 4, version
        117098, 2, bytes 22..58 zero, the CRC-32 of CONFIG_FILE; prints
        board=, temp=, inputs=, c0=, c4=, net=.
"""
import zlib
import socket
import struct
import sys
import threading
import time

GROUP, PORT = "228.10.10.10", 4441


def fail(text):
    print("FAIL:", text, flush=True)
    sys.exit(1)


def listener(ifaddr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    mreq = socket.inet_aton(GROUP) + socket.inet_aton(ifaddr)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # Linux value when the module lacks it
    return s


def receive(s, expect21, timeout=30):
    s.settimeout(timeout)
    data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(4))
    ttl = None
    for level, kind, raw in anc:
        if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
            ttl = struct.unpack("i", raw[:4])[0]
    if len(data) != 59:
        fail("datagram of %d bytes" % len(data))
    if ttl != 4:
        fail("TTL %r" % ttl)
    if data[:21] != expect21:
        fail("bytes 0..20 %s, want %s" % (data[:21].hex(), expect21.hex()))
    if any(data[22:]):
        fail("bytes 22..58 not zero: %s" % data[22:].hex())
    board, version, fixed, temp, inputs, rsv, crc, c0, c4, net = struct.unpack_from("<BIIBBIIBBB", data)
    print("DGRAM t=%.3f board=%d version=%d fixed=%d temp=%d inputs=%d crc=%08x c0=%d c4=%d net=%d"
          % (time.monotonic(), board, version, fixed, temp, inputs, crc, c0, c4, net), flush=True)
    return net


def sender(ifaddr, group, port, stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    while not stop.is_set():
        s.sendto(b"\x47" * 188, (group, port))
        time.sleep(0.02)


def wait_net(s, expect21, want, bound=30):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if receive(s, expect21) == want:
            return
    fail("byte 21 never became %d" % want)


def listen_once(ifaddr, config):
    s = listener(ifaddr)
    s.settimeout(60)
    data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(4))
    ttl = None
    for level, kind, raw in anc:
        if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
            ttl = struct.unpack("i", raw[:4])[0]
    if len(data) != 59 or ttl != 4:
        fail("%d bytes, TTL %r" % (len(data), ttl))
    board, version, fixed, temp, inputs, rsv, crc, c0, c4, net = struct.unpack_from("<BIIBBIIBBB", data)
    with open(config, "rb") as f:
        want = zlib.crc32(f.read())
    if version != 117098 or fixed != 2 or rsv != 0 or any(data[22:]):
        fail("fixed fields %s" % data.hex())
    if crc != want:
        fail("crc %08x, file %08x" % (crc, want))
    print("board=%d temp=%d inputs=%d c0=%d c4=%d net=%d" % (board, temp, inputs, c0, c4, net), flush=True)


def main():
    if sys.argv[1] == "listen":
        listen_once(sys.argv[2], sys.argv[3])
        print("OK", flush=True)
        return
    if sys.argv[1] != "probe":
        fail("unknown mode")
    ifaddr, expect21 = sys.argv[2], bytes.fromhex(sys.argv[3])
    group, port = sys.argv[4], int(sys.argv[5])
    s = listener(ifaddr)
    first = time.monotonic()
    if receive(s, expect21) != 0:
        fail("network byte set before any sender")
    receive(s, expect21)
    if time.monotonic() - first < 1.5:
        fail("two datagrams less than 1.5 s apart")
    stop = threading.Event()
    t = threading.Thread(target=sender, args=(ifaddr, group, port, stop))
    t.start()
    try:
        wait_net(s, expect21, 1)
    finally:
        stop.set()
        t.join()
    wait_net(s, expect21, 0)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
