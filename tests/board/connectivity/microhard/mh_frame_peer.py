#!/usr/bin/env python3
"""The other end of the framed TCP register link, written from the frame
table alone: A5 A5, type, CRC-8 of bytes 0-15 (reflected, polynomial 0xD5,
initial value 0, byte 3 taken as 0), then little-endian key, sequence, count,
address and length.

  mh_frame_peer.py server PORT LOG [silent]   answers read and write requests;
      register n holds the word 0x1000 + n until written; logs every frame.
  mh_frame_peer.py client PORT CASE           sends one case to a frame reader
      and exits 0 when what it checked held.
"""
import socket
import struct
import sys
import threading
import time


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xAB if crc & 1 else crc >> 1  # 0xAB is 0xD5 reflected
    return crc


def frame(ftype, key, seq, count, address, length, data=b"", crc=None):
    head = bytearray(struct.pack("<BBBBIIIII", 0xA5, 0xA5, ftype, 0, key, seq, count, address, length))
    head[3] = crc8(head[:16]) if crc is None else crc
    return bytes(head) + data


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        d = conn.recv(n - len(out))
        if not d:
            return None
        out += d
    return out


def read_frame(conn):
    prev = None
    while True:
        b = recv_exact(conn, 1)
        if b is None:
            return None
        if prev == 0xA5 and b[0] == 0xA5:
            break
        prev = b[0]
    rest = recv_exact(conn, 14)
    if rest is None:
        return None
    head = b"\xa5\xa5" + rest
    ftype, crc = head[2], head[3]
    key, seq, count = struct.unpack("<III", head[4:16])
    ok = crc8(head[:3] + b"\0" + head[4:16]) == crc
    body = recv_exact(conn, count) if count else b""
    if body is None:
        return None
    extra = b""
    if ftype == 0x15 and count >= 8:
        length = struct.unpack("<I", body[4:8])[0]
        extra = recv_exact(conn, length) or b""
    return dict(type=ftype, key=key, seq=seq, count=count, body=body, data=extra, crc_ok=ok)


def server(port, log, silent):
    regs = {}
    lock = threading.Lock()

    def note(text):
        with lock:
            with open(log, "a") as f:
                f.write(text + "\n")

    def serve(conn):
        try:
            while True:
                f = read_frame(conn)
                if f is None:
                    return
                note("type=%x key=%d seq=%d count=%d crc=%d body=%s data=%s" % (
                    f["type"], f["key"], f["seq"], f["count"], f["crc_ok"], f["body"].hex(), f["data"].hex()))
                if silent or not f["crc_ok"]:
                    continue
                address, length = struct.unpack("<II", f["body"][:8]) if f["count"] >= 8 else (0, 0)
                if f["type"] == 0x16:
                    data = b"".join(struct.pack("<I", regs.get(address // 4 + i, 0x1000 + address // 4 + i))
                                    for i in range((length + 3) // 4))[:length]
                    conn.sendall(frame(0x17, 22, f["seq"], len(data) + 8, 0, 0, data))
                elif f["type"] == 0x15:
                    if len(f["data"]) >= 4:
                        regs[address // 4] = struct.unpack("<I", f["data"][:4])[0]
                    conn.sendall(frame(0x17, 21, f["seq"], 8, 0, 0))
        except OSError:
            pass
        finally:
            conn.close()

    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    open(log + ".ready", "w").close()
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def client(port, case):
    c = socket.create_connection(("127.0.0.1", port))
    read = frame(0x16, 22, 7, 8, 20, 4)
    if case == "junk":
        c.sendall(b"\x00\x01\x5a\x13\xff" + read)
    elif case == "badcrc":
        bad = bytearray(read)
        bad[3] ^= 0x55
        c.sendall(bytes(bad[:16]) + frame(0x16, 22, 8, 8, 24, 4))
    elif case == "oversize":
        # count over 240, then write data lengths over 232 (one at the top of
        # the range), each followed by a good request that must still come.
        c.sendall(frame(0x17, 22, 1, 241, 0, 0) + frame(0x16, 22, 2, 8, 4, 4))
        c.sendall(frame(0x15, 21, 3, 8, 4, 233) + frame(0x16, 22, 4, 8, 8, 4))
        c.sendall(frame(0x15, 21, 5, 8, 4, 0xFFFFFFFF) + frame(0x15, 21, 6, 8, 12, 4, b"\x01\x02\x03\x04"))
    elif case == "many":
        conns = [c] + [socket.create_connection(("127.0.0.1", port)) for _ in range(32)]
        last = conns[-1]
        last.settimeout(20)
        if last.recv(16) != b"":
            return 1
        for k in conns[:-1]:
            k.sendall(read)
        time.sleep(0.5)
        print("33rd closed")
        return 0
    time.sleep(0.5)
    c.close()
    return 0


def main():
    if sys.argv[1] == "server":
        server(int(sys.argv[2]), sys.argv[3], len(sys.argv) > 4 and sys.argv[4] == "silent")
    else:
        sys.exit(client(int(sys.argv[2]), sys.argv[3]))


if __name__ == "__main__":
    main()
