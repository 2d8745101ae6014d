#!/usr/bin/env python3
"""A Tavin protocol client: builds requests and parses every reply.

Written from the protocol's message tables with the struct module only
(little-endian, packed). Used by the tests as an independent peer.

    tavin_client.py framing HOST PORT   run the framing table, exit 0 when
                                        every reply is as expected
    tavin_client.py nomedium HOST PORT  the rows that need no medium, the
                                        keep-alive and the quota alarm
    tavin_client.py clients HOST PORT   20 clients at once, the 21st closed
    tavin_client.py flood HOST PORT     25 silent connections from one
                                        address; another address is served
    tavin_client.py hostile HOST PORT N  N short hostile connections, each
                                        ended on both sides before it returns
    tavin_client.py stuck HOST PORT FILE  a client that never reads; another
                                        client is still served; FILE is
                                        written then, and the stuck client
                                        stays open until killed
    tavin_client.py udp HOST PORT       a stop-record request over UDP (the
                                        bridge) is answered over UDP
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from hostile_tcp import hostile_connections  # noqa: E402

SYNC = 0xA5
HDR = struct.Struct("<BIIiIIIHB")  # sync src dst type size session sec ms send_ack
assert HDR.size == 28

TYPES = {
    "QUAD_CMD_START_RECORD": 4000, "QUAD_CMD_STOP_RECORD": 4001, "QUAD_CMD_START_PLAY": 4004,
    "QUAD_CMD_STOP_PLAY": 4005, "QUAD_CMD_PAUSE_PLAY": 4006, "QUAD_CMD_RESUME_PLAY": 4007,
    "QUAD_CMD_PLAY_RATE": 4008, "QUAD_CMD_JUMP_TO_TIME": 4009, "QUAD_CMD_EXPORT": 4011,
    "QUAD_CMD_DELETE": 4014, "QUAD_CMD_DIR": 4015, "QUAD_CMD_STATUS": 4016, "QUAD_CMD_SHUTDOWN": 4017,
    "QUAD_CMD_SET_TIME": 4018, "QUAD_CMD_VERSION": 4019, "ACK_CMD": 5000, "STATUS_RESPONSE": 5010,
    "DIR_RESPONSE": 5020, "SHUTDOWN_ACK": 5021, "PLAY_TIME": 5022, "OUT_OF_QUOTA": 5023,
    "VERSION_RESPONSE": 5024, "KEEP_ALIVE": 5030, "CMD_START_STREAM": 5043, "CMD_STOP_STREAM": 5044,
    "ACTIVE_CAMERAS_REQUEST": 5045, "CMD_FORMAT": 5046, "ACTIVE_CAMERAS_RESPONSE": 5047,
    "STATUS_FREE_MEMORY_REQUEST": 5048, "STATUS_FREE_MEMORY_RESPONSE": 5049,
}
T = type("T", (), TYPES)


def ip_number(dotted):
    """192.168.0.10 -> 0xC0A8000A (travels as 0A 00 A8 C0)."""
    a, b, c, d = (int(x) for x in dotted.split("."))
    return a << 24 | b << 16 | c << 8 | d


def ip_text(number):
    return ".".join(str((number >> s) & 0xFF) for s in (24, 16, 8, 0))


def header(msg_type, body_len, session, src="10.0.0.1", dst="10.0.0.2", send_ack=1, size=None):
    if size is None:
        size = 28 + body_len
    return HDR.pack(SYNC, ip_number(src), ip_number(dst), msg_type, size, session, 0, 0, send_ack)


def request(msg_type, body=b"", session=1, **kw):
    return header(msg_type, len(body), session, **kw) + body


# --- request bodies ---
def start_record(name=b"rec", channels=(0,), erasable=0, session=1, count=None, name_len=None, **kw):
    codes = bytes(channels) + b"\xff" * (8 - len(channels))
    nm = name[:50].ljust(50, b"\0")
    body = struct.pack("<B50sBi8s", len(name) if name_len is None else name_len, nm, erasable,
                       len(channels) if count is None else count, codes)
    return request(T.QUAD_CMD_START_RECORD, body, session, **kw)


def record_op(msg_type, record_id=0, value=0, session=1, **kw):
    return request(msg_type, struct.pack("<Ii", record_id, value), session, **kw)


def play(record_id, video_code, start_ms=0, kind=b"N", companions=(), session=1, **kw):
    comp = bytes(companions)[:2].ljust(2, b"\xff")
    body = struct.pack("<Iiic2sB58s", record_id, 1 + len(companions), start_ms, kind, comp, video_code, b"")
    return request(T.QUAD_CMD_START_PLAY, body, session, **kw)


def export(record_id, codes, dst_dir=b"", session=1, **kw):
    body = struct.pack("<i8si9s", record_id, b"", len(codes), bytes(codes).ljust(9, b"\xff")) + dst_dir + b"\0"
    return request(T.QUAD_CMD_EXPORT, body, session, **kw)


def dir_request(max_fetch, start_index, frm, to, session=1, **kw):
    body = struct.pack("<ii", max_fetch, start_index) + struct.pack("<H5B", *frm) + struct.pack("<H5B", *to)
    return request(T.QUAD_CMD_DIR, body, session, **kw)


def shutdown(action=0, session=1, **kw):
    return request(T.QUAD_CMD_SHUTDOWN, struct.pack("<B", action), session, **kw)


def set_time(y, mo, d, h, mi, s, session=1, **kw):
    return request(T.QUAD_CMD_SET_TIME, struct.pack("<7H", y, mo, 0, d, h, mi, s), session, **kw)


def start_stream(address, port, v_ch, session=1, **kw):
    return request(T.CMD_START_STREAM, struct.pack("<IhB", ip_number(address), port, v_ch), session, **kw)


def format_request(format_type, guard, session=1, **kw):
    return request(T.CMD_FORMAT, struct.pack("<BI", format_type, guard), session, **kw)


# --- replies ---
def parse_header(msg):
    f = HDR.unpack_from(msg)
    return dict(sync=f[0], src=f[1], dst=f[2], msg_type=f[3], msg_size=f[4], session_id=f[5],
                time_stamp_sec=f[6], time_stamp_ms=f[7], send_ack=f[8])


def parse_reply(msg):
    """Header fields plus the body fields of the reply's type."""
    r = parse_header(msg)
    t = r["msg_type"]
    if t in (T.ACK_CMD, T.SHUTDOWN_ACK):
        (r["msgId"], r["req_session"], r["req_src"], r["req_dst"], r["ErrorCode"],
         r["RecordedChannels"]) = struct.unpack_from("<IIIIii", msg, 28)
        r["channels"] = [struct.unpack_from("<Bi", msg, 52 + 5 * i) for i in range(8)]
    elif t == T.STATUS_RESPONSE:
        (r["DVRStatus"], r["RecordingStatus"], r["IsExporting"], r["StreamingStatus"],
         r["FreeHardDriveMemory"], r["NumberOfRecords"], r["ChannelsNo"]) = struct.unpack_from("<4BQii", msg, 28)
        r["channels"] = [struct.unpack_from("<BBi", msg, 48 + 6 * i) for i in range(8)]
    elif t == T.DIR_RESPONSE:
        r["total"], r["number_on_page"] = struct.unpack_from("<ii", msg, 28)
        r["entries"] = []
        for i in range(20):
            rid, length, nlen, name = struct.unpack_from("<iiB50s", msg, 36 + 59 * i)
            r["entries"].append((rid, length, nlen, name.split(b"\0")[0]))
    elif t == T.VERSION_RESPONSE:
        (r["version"],) = struct.unpack_from("<I", msg, 28)
    elif t == T.ACTIVE_CAMERAS_RESPONSE:
        r["count"] = msg[28]
        r["cameras"] = [(msg[29 + 2 * i], msg[30 + 2 * i]) for i in range(r["count"])]
    elif t == T.STATUS_FREE_MEMORY_RESPONSE:
        (r["total_mb"], r["free_mb"], r["total_mb2"], r["free_mb2"], r["formatting"]) = \
            struct.unpack_from("<qqqqB", msg, 28)
    elif t == T.OUT_OF_QUOTA:
        r["free_mb"], r["quota_code"] = struct.unpack_from("<qB", msg, 28)
    elif t == T.PLAY_TIME:
        r["record_id"], r["position_sec"] = struct.unpack_from("<II", msg, 28)
    return r


REPLY_SIZES = {T.ACK_CMD: 92, T.SHUTDOWN_ACK: 92, T.STATUS_RESPONSE: 96, T.DIR_RESPONSE: 1216,
               T.VERSION_RESPONSE: 32, T.OUT_OF_QUOTA: 37, T.PLAY_TIME: 36, T.KEEP_ALIVE: 28,
               T.STATUS_FREE_MEMORY_RESPONSE: 61}


class Connection:
    def __init__(self, host, port, timeout=5.0, source=None):
        # source: the local address to connect from (every 127.x.y.z is the
        # namespace's own loopback, so each stands for another host)
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        return True

    def receive(self, timeout=5.0, skip=(T.KEEP_ALIVE,)):
        """The next whole message not of a type in `skip`, or None on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            if not self._fill(28, deadline):
                return None
            if self.buf[0] != SYNC:
                raise ValueError("reply does not start with 0xA5: %r" % self.buf[:28])
            size = parse_header(self.buf)["msg_size"]
            if size < 28 or not self._fill(size, deadline):
                return None
            msg, self.buf = self.buf[:size], self.buf[size:]
            if parse_header(msg)["msg_type"] not in skip:
                return msg

    def close(self):
        self.sock.close()


def check_reply(msg, req, expect_type):
    """A reply answers `req`: addresses swapped, session echoed, no ack asked."""
    q = parse_header(req)
    r = parse_reply(msg)
    problems = []
    want = dict(sync=SYNC, src=q["dst"], dst=q["src"], session_id=q["session_id"], send_ack=0,
                msg_type=expect_type, msg_size=len(msg))
    for k, v in want.items():
        if r[k] != v:
            problems.append("%s %r, expected %r" % (k, r[k], v))
    if expect_type in REPLY_SIZES and len(msg) != REPLY_SIZES[expect_type]:
        problems.append("size %d, expected %d" % (len(msg), REPLY_SIZES[expect_type]))
    if expect_type in (T.ACK_CMD, T.SHUTDOWN_ACK):
        for k, v in (("msgId", q["msg_type"]), ("req_session", q["session_id"]), ("req_src", q["src"]),
                     ("req_dst", q["dst"])):
            if r[k] != v:
                problems.append("%s %r, expected %r" % (k, r[k], v))
    return problems


def framing(host, port):
    """Garbage, oversized and undersized headers, and a message in three
    segments: only the valid messages are answered, in order."""
    c = Connection(host, port)
    sent = []

    def valid(msg):
        sent.append(msg)
        return msg

    c.send(b"\x00\x13\xff\x5a" + valid(request(T.QUAD_CMD_STOP_RECORD, session=1)))
    c.send(header(T.QUAD_CMD_STOP_RECORD, 0, 99, size=65536) + valid(request(T.QUAD_CMD_STOP_RECORD, session=2)))
    c.send(header(T.QUAD_CMD_STOP_RECORD, 0, 98, size=27) + valid(request(T.QUAD_CMD_STOP_RECORD, session=3)))
    c.send(header(T.QUAD_CMD_STOP_RECORD, 0, 97, size=0) + valid(request(T.QUAD_CMD_STOP_RECORD, session=4)))
    big = valid(start_record(b"three segments", (0, 1, 2), session=5, src="192.168.0.10", dst="192.168.0.1"))
    for a, b in ((0, 10), (10, 50), (50, len(big))):
        c.send(big[a:b])
        if b < len(big):
            time.sleep(0.15)
    failures = []
    for req in sent:
        msg = c.receive(timeout=10.0, skip=(T.KEEP_ALIVE, T.OUT_OF_QUOTA))
        if msg is None:
            failures.append("session %d: no reply" % parse_header(req)["session_id"])
            break
        for p in check_reply(msg, req, T.ACK_CMD):
            failures.append("session %d: %s" % (parse_header(req)["session_id"], p))
    extra = c.receive(timeout=0.3, skip=(T.KEEP_ALIVE, T.OUT_OF_QUOTA))
    if extra is not None:
        failures.append("unexpected reply %r" % parse_header(extra))
    c.close()
    for f in failures:
        print(f, file=sys.stderr)
    return 0 if not failures else 1


def report(failures):
    for f in failures:
        print(f, file=sys.stderr)
    return 0 if not failures else 1


def expect_ack(c, req, code, failures, name, expect_type=None):
    msg = c.receive(timeout=5.0, skip=(T.KEEP_ALIVE, T.OUT_OF_QUOTA))
    if msg is None:
        failures.append("%s: no reply" % name)
        return None
    q = parse_header(req)
    t = expect_type or T.ACK_CMD
    failures.extend("%s: %s" % (name, p) for p in check_reply(msg, req, t))
    r = parse_reply(msg)
    if r.get("ErrorCode") != code:
        failures.append("%s: ErrorCode %r, expected %d" % (name, r.get("ErrorCode"), code))
    if q["msg_type"] != r.get("msgId"):
        failures.append("%s: msgId %r" % (name, r.get("msgId")))
    return r


def nomedium(host, port):
    """Requests that need no medium, then the keep-alive and the quota alarm."""
    c = Connection(host, port)
    failures = []
    t0 = time.monotonic()
    # The first reply comes once the personality serves (about 5 s without a medium).
    req = request(T.QUAD_CMD_STOP_RECORD, session=11)
    c.send(req)
    expect_ack(c, req, 0, failures, "stop record")
    rows = [("stop play", record_op(T.QUAD_CMD_STOP_PLAY, 1, session=12), 0),
            ("pause", record_op(T.QUAD_CMD_PAUSE_PLAY, 1, session=13), -5000),
            ("resume", record_op(T.QUAD_CMD_RESUME_PLAY, 1, session=14), -5000),
            ("rate", record_op(T.QUAD_CMD_PLAY_RATE, 1, 2, session=15), -5000),
            ("jump", record_op(T.QUAD_CMD_JUMP_TO_TIME, 1, 5000, session=16), -5000)]
    for name, req, code in rows:
        c.send(req)
        expect_ack(c, req, code, failures, name)
    req = shutdown(0, session=17)
    c.send(req)
    expect_ack(c, req, 0, failures, "shutdown", T.SHUTDOWN_ACK)
    # Nothing comes back for these; the version request after them is the next reply.
    for t in (T.CMD_STOP_STREAM, 4002, 4003, 4010, 4012, 4013, 4020, 9999):
        c.send(request(t, b"\0" * 16, session=t))
    req = request(T.QUAD_CMD_VERSION, session=18)
    c.send(req)
    msg = c.receive(timeout=5.0, skip=(T.KEEP_ALIVE, T.OUT_OF_QUOTA))
    if msg is None:
        failures.append("version: no reply")
    else:
        failures.extend("version: %s" % p for p in check_reply(msg, req, T.VERSION_RESPONSE))
        if parse_reply(msg).get("version") != 117098:
            failures.append("version %r" % parse_reply(msg).get("version"))
    req = start_record(b"n" * 50, (0,), name_len=51, session=19, send_ack=0)
    c.send(req)
    r = expect_ack(c, req, -5000, failures, "start record, rec_name_len 51")
    if r and r["channels"] != [(255, -4996)] * 8:
        failures.append("start record entries %r" % r["channels"])
    # Keep-alive: 28 bytes about every 100 ms, to the client's own address.
    alive = []
    quota = []
    end = time.monotonic() + 2.0
    while time.monotonic() < end:
        msg = c.receive(timeout=0.5, skip=())
        if msg is None:
            continue
        h = parse_header(msg)
        if h["msg_type"] == T.KEEP_ALIVE:
            alive.append((time.monotonic(), msg))
        elif h["msg_type"] == T.OUT_OF_QUOTA:
            quota.append(msg)
    if not 10 <= len(alive) <= 25:
        failures.append("%d keep-alives in 2 s" % len(alive))
    for _, msg in alive:
        h = parse_header(msg)
        if (len(msg), h["dst"], h["src"], h["time_stamp_sec"], h["time_stamp_ms"], h["session_id"]) != \
                (28, ip_number("127.0.0.1"), 0, 0, 0, 0):
            failures.append("keep-alive %r" % h)
            break
    c.close()
    # The alarm was sent at the first turn: a new connection sees it at once.
    c = Connection(host, port)
    msg = c.receive(timeout=3.0, skip=(T.KEEP_ALIVE,))
    if msg is None or len(msg) != 37:
        failures.append("no OUT_OF_QUOTA on a new connection")
    else:
        r = parse_reply(msg)
        if (r["msg_type"], r["free_mb"], r["quota_code"], r["dst"]) != (T.OUT_OF_QUOTA, 0, 3, ip_number("127.0.0.1")):
            failures.append("OUT_OF_QUOTA %r" % r)
    c.close()
    print("nomedium rows took %.1f s" % (time.monotonic() - t0))
    return report(failures)


def version_round_trip(c, session):
    req = request(T.QUAD_CMD_VERSION, session=session)
    t0 = time.monotonic()
    c.send(req)
    msg = c.receive(timeout=5.0, skip=(T.KEEP_ALIVE, T.OUT_OF_QUOTA))
    return (time.monotonic() - t0) if msg is not None and not check_reply(msg, req, T.VERSION_RESPONSE) else None


def source_of(i):
    return "127.0.0.%d" % (1 + i % 2)


def flood(host, port):
    """25 connections from one address that never send, then a request from
    another address: it is answered at once while they stay."""
    failures = []
    silent = []
    for _ in range(25):
        try:
            silent.append(socket.create_connection((host, port), timeout=5.0, source_address=("127.0.0.2", 0)))
        except OSError as e:
            failures.append("flood connect: %s" % e)
    # The server takes or closes each of them; wait (bounded) for those past
    # the address's share to be closed.
    open_ = list(silent)
    end = time.monotonic() + 5.0
    while True:
        still = []
        for s in open_:
            s.settimeout(0.01)
            try:
                while True:
                    if not s.recv(4096):
                        break
            except socket.timeout:
                still.append(s)  # still open (keep-alives read away)
            except OSError:
                pass
        open_ = still
        if len(open_) <= 10 or time.monotonic() > end:
            break
        time.sleep(0.1)
    held = len(open_)
    took = other = None
    try:
        other = Connection(host, port, source="127.0.0.1")
        took = version_round_trip(other, 3)
    except (OSError, EOFError) as e:
        print("FLOOD the other address: %s" % e)
    print("FLOOD held %d of 25 silent connections, request from another address %s"
          % (held, "answered in %.3f s" % took if took is not None else "not answered"))
    if held > 10:
        failures.append("one address holds %d slots" % held)
    if took is None or took > 1.0:
        failures.append("the request from another address took %r s" % took)
    if other is not None:
        other.close()
    for s in silent:
        s.close()
    return report(failures)


def hostile(host, port, count):
    """`count` short hostile connections from four addresses, 20 at a time:
    garbage, an oversized header, half a header, nothing, or a request; each
    one sends, shuts its side and reads until the unit has closed its side
    too, so every connection has ended in the unit when this returns."""
    kinds = [b"\x00\x13\xff" * 20, header(T.QUAD_CMD_STATUS, 0, 1, size=65536),
             request(T.QUAD_CMD_VERSION, session=2)[:12], b"", request(T.QUAD_CMD_VERSION, session=3),
             request(T.QUAD_CMD_STATUS, session=4) + dir_request(20, 1, (2000, 1, 1, 0, 0, 0), (2100, 1, 1, 0, 0, 0))
             + play(1, 0) + request(T.ACTIVE_CAMERAS_REQUEST) + request(T.STATUS_FREE_MEMORY_REQUEST)
             + start_record() + start_stream("127.0.0.1", 6000, 0) + record_op(T.QUAD_CMD_STOP_PLAY)]
    done, _ = hostile_connections(host, port, count, kinds)
    return 0 if done == count else 1


def clients(host, port):
    """20 clients (from two addresses, as one address may hold half of the
    slots) are served at once; the 21st sees EOF within 1 s; a closed client's
    slot is taken by the next."""
    failures = []
    conns = [Connection(host, port, source=source_of(i)) for i in range(20)]
    for i, c in enumerate(conns):
        if version_round_trip(c, 100 + i) is None:
            failures.append("client %d not served" % i)
    extra = socket.create_connection((host, port), timeout=5.0)
    extra.settimeout(1.5)
    t0 = time.monotonic()
    try:
        data = extra.recv(100)
        if data:
            failures.append("the 21st client got %r" % data[:28])
        elif time.monotonic() - t0 > 1.0:
            failures.append("the 21st client closed after %.2f s" % (time.monotonic() - t0))
    except socket.timeout:
        failures.append("the 21st client was left open")
    except ConnectionResetError:
        pass
    extra.close()
    conns[5].close()
    time.sleep(0.3)  # the server frees the slot when its receive task ends
    again = None
    for _ in range(20):
        again = Connection(host, port, source=source_of(5))
        if version_round_trip(again, 200) is not None:
            break
        again.close()
        again = None
        time.sleep(0.2)
    if again is None:
        failures.append("a freed slot was not reused")
    else:
        again.close()
    for i, c in enumerate(conns):
        if i != 5:
            c.close()
    return report(failures)


def stuck(host, port, ready_file):
    """A client that asks a lot and never reads: another client is still
    served promptly."""
    failures = []
    s = socket.create_connection((host, port), timeout=5.0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    req = dir_request(20, 1, (2000, 1, 1, 0, 0, 0), (2100, 1, 1, 0, 0, 0), session=1)
    for _ in range(3000):
        s.sendall(req)
    time.sleep(1.0)  # the unit's replies fill the socket buffers by now
    other = Connection(host, port)
    took = version_round_trip(other, 2)
    if took is None or took > 1.0:
        failures.append("another client waited %r s" % took)
    other.close()
    # Written whole under another name first: the test reads the file as
    # soon as it exists.
    with open(ready_file + ".part", "w") as f:
        f.write("ok\n" if not failures else "fail\n")
    os.replace(ready_file + ".part", ready_file)
    rc = report(failures)
    time.sleep(60)  # the stuck client stays connected until the test ends it
    s.close()
    return rc


def udp(host, port):
    """A stop-record request through the bridge is answered over UDP."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)
    req = request(T.QUAD_CMD_STOP_RECORD, session=77, src="127.0.0.1", dst="10.1.2.3")
    buf = b""
    end = time.monotonic() + 20.0
    next_send = 0
    while time.monotonic() < end:
        if time.monotonic() >= next_send:
            s.sendto(req, (host, port))
            next_send = time.monotonic() + 2.0
        try:
            buf += s.recvfrom(65536)[0]
        except socket.timeout:
            continue
        while len(buf) >= 28:
            size = parse_header(buf)["msg_size"]
            if len(buf) < size:
                break
            msg, buf = buf[:size], buf[size:]
            if parse_header(msg)["msg_type"] == T.ACK_CMD:
                problems = check_reply(msg, req, T.ACK_CMD)
                return report(problems)
    return report(["no ACK_CMD over UDP"])


def main(argv):
    if len(argv) == 4 and argv[1] == "framing":
        return framing(argv[2], int(argv[3]))
    if len(argv) == 4 and argv[1] == "nomedium":
        return nomedium(argv[2], int(argv[3]))
    if len(argv) == 4 and argv[1] == "clients":
        return clients(argv[2], int(argv[3]))
    if len(argv) == 4 and argv[1] == "flood":
        return flood(argv[2], int(argv[3]))
    if len(argv) == 5 and argv[1] == "hostile":
        return hostile(argv[2], int(argv[3]), int(argv[4]))
    if len(argv) == 5 and argv[1] == "stuck":
        return stuck(argv[2], int(argv[3]), argv[4])
    if len(argv) == 4 and argv[1] == "udp":
        return udp(argv[2], int(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
