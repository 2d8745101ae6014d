#!/usr/bin/env python3
"""Tavin rows that need a recording medium, against the whole program.

Builds requests with tavin_client.py (the same folder); reads the list
files with struct and zlib.crc32 and the ".sdx" indexes (16-byte records,
seconds at byte 8) on its own; ffprobe reads the UDP outputs.

    tavin_medium_client.py record HOST PORT MOUNT SECONDS
        refusals, a recording of muxes 0 and 1 (mux 2 has no camera), the
        replies of fixed size, the stop; then the list files
    tavin_medium_client.py more HOST PORT SECONDS    one more recording of mux 0
    tavin_medium_client.py play HOST PORT ID         playback rows of a record
    tavin_medium_client.py stream HOST PORT          streaming rows
    tavin_medium_client.py export HOST PORT FTPROOT MOUNT   export rows of record 1
    tavin_medium_client.py delete HOST PORT MOUNT    delete rows, then set time
    tavin_medium_client.py format HOST PORT MOUNT GUARD   format rows
    tavin_medium_client.py list MOUNT COUNT          the list files hold COUNT records
    tavin_medium_client.py telemetry HOST PORT MOUNT DPORT FOLDER[,FOLDER] GROUP|- exact|padded CODES...
                                                     datagrams recorded with a recording
    tavin_medium_client.py start HOST PORT           starts a recording of muxes 0 and 1, no stop
    tavin_medium_client.py ids MOUNT ID...           the list holds these ids in this order
    tavin_medium_client.py empty MOUNT               both list files are the empty list
    tavin_medium_client.py rebuilt MOUNT ID          record ID was rebuilt from its files
    tavin_medium_client.py damage MOUNT              flips a byte of list copy 1
    tavin_medium_client.py dirtable HOST PORT MOUNT RUNNING   the directory pages
    tavin_medium_client.py quota HOST PORT none|pulled MOUNT DEVICE   the medium watch
    tavin_medium_client.py format1 HOST PORT MOUNT GUARD FOLDERS   format type 1 empties FOLDERS (a,b,..)
    tavin_medium_client.py cameras HOST PORT SIZE IDS FLAGS   the active-cameras reply reaches
                                                     SIZE bytes, ids IDS and flags FLAGS (a,b,..)
    tavin_medium_client.py dataexport HOST PORT FTPROOT MOUNT FILES CODES...
                                                     exports the last record to "<id>_tlm"; FILES
                                                     lists FOLDER:NUMBER.EXT sources and targets
"""
import glob
import socket
import os
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tavin_client import (T, Connection, check_reply, export, format_request, ip_number, parse_header,  # noqa: E402
                          parse_reply, play, record_op, report, request, set_time, start_record, start_stream,
                          dir_request)

REC = struct.Struct("<iB50s80sBiIqi4s")
assert REC.size == 160
SKIP = (T.KEEP_ALIVE, T.OUT_OF_QUOTA, T.PLAY_TIME)


def expect_ack(c, req, code, failures, name, expect_type=None):
    """The reply to `req` (keep-alives, alarms and play times skipped), checked."""
    msg = c.receive(timeout=10.0, skip=SKIP)
    if msg is None:
        failures.append("%s: no reply" % name)
        return None
    failures.extend("%s: %s" % (name, p) for p in check_reply(msg, req, expect_type or T.ACK_CMD))
    r = parse_reply(msg)
    if r.get("ErrorCode") != code:
        failures.append("%s: ErrorCode %r, expected %d" % (name, r.get("ErrorCode"), code))
    return r


def read_list(mount):
    """The records of copy 1 after checking both copies; (records, problems)."""
    problems = []
    files = [os.path.join(mount, "quad_recordings_%d.bin" % n) for n in (1, 2)]
    data = [open(f, "rb").read() if os.path.exists(f) else None for f in files]
    if data[0] is None or data[0] != data[1]:
        problems.append("list files differ or are missing")
        return [], problems
    d = data[0]
    if len(d) < 4 or (len(d) - 4) % 160:
        problems.append("list file of %d bytes" % len(d))
        return [], problems
    if struct.unpack_from("<I", d, len(d) - 4)[0] != zlib.crc32(d[:-4]) & 0xFFFFFFFF:
        problems.append("list CRC differs from zlib.crc32")
    recs = []
    for i in range((len(d) - 4) // 160):
        f = REC.unpack_from(d, i * 160)
        recs.append(dict(id=f[0], name_len=f[1], name=f[2].split(b"\0")[0], file=f[3].split(b"\0")[0],
                         erasable=f[4], channels=f[5], mask=f[6], date=f[7], length=f[8], zero=f[9]))
    return recs, problems


def sdx_seconds(path):
    d = open(path, "rb").read()
    if len(d) < 16:
        return -1
    return struct.unpack_from("<i", d, len(d) - 16 + 8)[0] & 0xFFFFFF


def name_time(file_name):
    """mktime (local) of the D%04d_%02d_%02dT%02d_%02d_%02d name."""
    s = file_name.decode()
    y, mo, d, h, mi, sec = int(s[1:5]), int(s[6:8]), int(s[9:11]), int(s[12:14]), int(s[15:17]), int(s[18:20])
    return int(time.mktime((y, mo, d, h, mi, sec, 0, 0, -1)))


def ask(c, req, expect_type):
    c.send(req)
    msg = c.receive(timeout=10.0, skip=SKIP)
    if msg is None:
        return None, ["%d: no reply" % parse_header(req)["msg_type"]]
    return parse_reply(msg), check_reply(msg, req, expect_type)


def record(host, port, mount, seconds):
    c = Connection(host, port, timeout=10.0)
    f = []
    req = start_record(b"none", (8, 9), session=2)
    c.send(req)
    r = expect_ack(c, req, -4996, f, "codes 8 and 9")
    req = start_record(b"none", (0,), count=0, session=3)
    c.send(req)
    expect_ack(c, req, -4991, f, "no channels")
    req = start_record(b"run1", (0, 1, 2), erasable=1, session=4)
    c.send(req)
    r = expect_ack(c, req, 0, f, "start run1")
    if r and r["channels"] != [(0, 0), (1, 0), (2, -4996)] + [(255, -4996)] * 5:
        f.append("run1 entries %r" % r["channels"])
    if r and r["RecordedChannels"] != 2:
        f.append("RecordedChannels %r" % r["RecordedChannels"])
    st, p = ask(c, request(T.QUAD_CMD_STATUS, session=5), T.STATUS_RESPONSE)
    f.extend(p)
    if st:
        states = {cid: state for cid, state, _ in st["channels"] if cid != 255}
        if st["RecordingStatus"] != 1 or states.get(2) != 0 or not states.get(0, 0) & 0x10 or \
                not states.get(1, 0) & 0x10:
            f.append("status while recording %r" % st)
    v, p = ask(c, request(T.QUAD_CMD_VERSION, session=6), T.VERSION_RESPONSE)
    f.extend(p)
    if v and v["version"] != 117098:
        f.append("version %r" % v["version"])
    cams, p = ask(c, request(T.ACTIVE_CAMERAS_REQUEST, session=7), T.ACTIVE_CAMERAS_RESPONSE)
    # Cameras 0 and 4: channel 0 of the simulated bridges; the others have no input.
    if cams and (cams["msg_size"] != 45 or cams["cameras"] != [(i, 1 if i in (0, 4) else 0) for i in range(8)]):
        f.append("active cameras %r" % cams)
    fm, p = ask(c, request(T.STATUS_FREE_MEMORY_REQUEST, session=8), T.STATUS_FREE_MEMORY_RESPONSE)
    f.extend(p)
    if fm:
        s = os.statvfs(mount)
        total = s.f_blocks * s.f_frsize // (1 << 20)
        free = s.f_bfree * s.f_frsize // (1 << 20)
        if abs(fm["total_mb"] - total) > 2 or abs(fm["free_mb"] - free) > 64 or fm["formatting"] != 0 or \
                (fm["total_mb2"], fm["free_mb2"]) != (fm["total_mb"], fm["free_mb"]):
            f.append("free memory %r, statvfs total %d free %d" % (fm, total, free))
    time.sleep(seconds)
    req = record_op(T.QUAD_CMD_STOP_RECORD, session=9)
    c.send(req)
    expect_ack(c, req, 0, f, "stop")
    c.close()
    recs, p = read_list(mount)
    f.extend(p)
    if len(recs) != 1:
        return report(f + ["%d records" % len(recs)])
    r = recs[0]
    ts = sorted(glob.glob(os.path.join(mount, "mux1", "D*T*.ts")))
    if len(ts) != 1 or os.path.basename(ts[0]).encode() != r["file"]:
        f.append("mux1 holds %r, record names %r" % (ts, r["file"]))
    else:
        if not os.path.exists(os.path.join(mount, "mux2", r["file"].decode())):
            f.append("mux2 lacks %r" % r["file"])
        sec = sdx_seconds(ts[0][:-3] + ".sdx")
        if r["length"] != sec * 1000 or sec < 2:
            f.append("rec_length %d, index %d s" % (r["length"], sec))
        if r["date"] != name_time(r["file"]):
            f.append("rec_date %d, name gives %d" % (r["date"], name_time(r["file"])))
    want = dict(id=1, name_len=4, name=b"run1", erasable=1, channels=2, mask=0x3, zero=b"\0" * 4)
    for k, val in want.items():
        if r[k] != val:
            f.append("record %s %r, expected %r" % (k, r[k], val))
    return report(f)


def more(host, port, seconds):
    c = Connection(host, port, timeout=10.0)
    f = []
    req = start_record(b"more", (0,), session=30)
    c.send(req)
    expect_ack(c, req, 0, f, "start more")
    time.sleep(seconds)
    req = record_op(T.QUAD_CMD_STOP_RECORD, session=31)
    c.send(req)
    expect_ack(c, req, 0, f, "stop more")
    c.close()
    return report(f)


def ffprobe_udp(port, seconds=25):
    return subprocess.Popen(["ffprobe", "-v", "error", "-analyzeduration", "1000000", "-f", "mpegts",
                             "-i", "udp://127.0.0.1:%d" % port,
                             "-show_entries", "stream=codec_name", "-of", "csv=p=0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def probe_result(proc, seconds=30):
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return out + err


def play_times(c, seconds):
    """PLAY_TIME messages received within `seconds` (other messages skipped)."""
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        msg = c.receive(timeout=max(0.05, end - time.monotonic()), skip=(T.KEEP_ALIVE, T.OUT_OF_QUOTA, T.ACK_CMD))
        if msg is not None and parse_header(msg)["msg_type"] == T.PLAY_TIME:
            got.append(parse_reply(msg))
    return got


def play_rows(host, port, rid):
    c = Connection(host, port, timeout=10.0)
    f = []
    for name, req, code in (("no channel", play(rid, 8, session=40), -4991),
                            ("past the length", play(rid, 0, start_ms=3600000, session=41), -4995),
                            ("absent record", play(77, 0, session=42), -4995)):
        c.send(req)
        expect_ack(c, req, code, f, name)
    probe = ffprobe_udp(1234)
    time.sleep(0.5)
    req = play(rid, 0, start_ms=2000, session=43, src="127.0.0.1", dst="10.1.2.3")
    c.send(req)
    expect_ack(c, req, 0, f, "play")
    out = probe_result(probe)
    if "h264" not in out:
        f.append("ffprobe on udp 1234: %r" % out)
    times = play_times(c, 3.5)
    if len(times) < 2:
        f.append("%d PLAY_TIME in 3.5 s" % len(times))
    pos = [t["position_sec"] for t in times]
    if pos and (pos != sorted(pos) or pos[-1] <= pos[0] or pos[0] < 2):
        f.append("positions from 2000 ms: %r" % pos)
    for t in times:
        if (t["msg_size"], t["record_id"], t["src"], t["dst"]) != (36, rid, ip_number("10.1.2.3"),
                                                                    ip_number("127.0.0.1")):
            f.append("PLAY_TIME %r" % t)
            break
    req = play(rid, 0, session=44)
    c.send(req)
    expect_ack(c, req, -4981, f, "second play")
    req = record_op(T.QUAD_CMD_PAUSE_PLAY, rid, session=45)
    c.send(req)
    expect_ack(c, req, 0, f, "pause")
    held = play_times(c, 2.5)
    if len(set(t["position_sec"] for t in held[1:])) > 1:
        f.append("position moves while paused: %r" % [t["position_sec"] for t in held])
    req = record_op(T.QUAD_CMD_RESUME_PLAY, rid, session=46)
    c.send(req)
    expect_ack(c, req, 0, f, "resume")
    resumed = [t["position_sec"] for t in play_times(c, 2.5)]
    if len(resumed) < 2 or resumed[-1] <= resumed[0]:
        f.append("positions after resume: %r" % resumed)
    for rate, code in ((0, 0), (11, 0), (12, -4990), (8, 0)):
        req = record_op(T.QUAD_CMD_PLAY_RATE, rid, rate, session=47)
        c.send(req)
        expect_ack(c, req, code, f, "rate %d" % rate)
    req = record_op(T.QUAD_CMD_JUMP_TO_TIME, rid, 0, session=48)
    c.send(req)
    expect_ack(c, req, 0, f, "jump")
    after = play_times(c, 1.5)
    if not after or min(t["position_sec"] for t in after) > 1:
        f.append("jump to 0: positions %r" % [t["position_sec"] for t in after])
    # Played to the end: the keep-alive's player check stops it; a new play is then accepted.
    deadline = time.monotonic() + 40
    accepted = False
    while time.monotonic() < deadline and not accepted:
        play_times(c, 1.0)
        req = play(rid, 0, session=49)
        c.send(req)
        msg = c.receive(timeout=5.0, skip=SKIP)
        accepted = msg is not None and parse_reply(msg).get("ErrorCode") == 0
    if not accepted:
        f.append("the ended playback was not stopped")
    req = record_op(T.QUAD_CMD_STOP_PLAY, rid, session=50)
    c.send(req)
    expect_ack(c, req, 0, f, "stop play")
    c.close()
    return report(f)


def stream_rows(host, port):
    c = Connection(host, port, timeout=10.0)
    f = []
    for name, req in (("port 1234", start_stream("127.0.0.1", 1234, 0, session=60)),
                      ("multicast", start_stream("239.1.1.1", 5004, 0, session=61)),
                      ("mux 8", start_stream("127.0.0.1", 5004, 8, session=62))):
        c.send(req)
        expect_ack(c, req, -5000, f, name)
    probe = ffprobe_udp(5004)
    time.sleep(0.5)
    req = start_stream("127.0.0.1", 5004, 0, session=63)
    c.send(req)
    expect_ack(c, req, 0, f, "stream")
    out = probe_result(probe)
    if "h264" not in out:
        f.append("ffprobe on udp 5004: %r" % out)
    req = request(T.CMD_STOP_STREAM, session=64)
    c.send(req)
    expect_ack(c, req, 0, f, "stop stream")
    c.close()
    return report(f)


def export_rows(host, port, ftp_root, mount):
    recs, f = read_list(mount)
    base = recs[0]["file"].decode()[:-3] if recs else "?"
    c = Connection(host, port, timeout=10.0)
    os.makedirs(os.path.join(ftp_root, "1_day1"), exist_ok=True)
    for session, codes, dst in ((70, (0,), b"day1"), (71, (1,), b""), (72, (0,), b"nothere")):
        req = export(1, codes, dst, session=session, src="127.0.0.1")
        c.send(req)
        expect_ack(c, req, 0, f, "export %r" % dst)
    req = export(99, (0,), b"x", session=73, src="127.0.0.1")
    c.send(req)
    expect_ack(c, req, -4985, f, "export absent")
    src1 = open(os.path.join(mount, "mux1", base + ".ts"), "rb").read()
    src2 = open(os.path.join(mount, "mux2", base + ".ts"), "rb").read()
    want = {os.path.join(ftp_root, "1_day1", base + "_1.ts"): src1, os.path.join(ftp_root, "1_%s_2.ts" % base): src2}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not all(os.path.exists(p) and open(p, "rb").read() == d
                                                  for p, d in want.items()):
        time.sleep(0.2)
    for p, d in want.items():
        if not os.path.exists(p) or open(p, "rb").read() != d:
            f.append("%s differs from the source" % p)
    c.close()
    return report(f)


def delete_rows(host, port, mount):
    recs, f = read_list(mount)
    c = Connection(host, port, timeout=10.0)
    victim = recs[-1]
    base = victim["file"].decode()[:-3]
    req = record_op(T.QUAD_CMD_DELETE, 99, session=90)
    c.send(req)
    expect_ack(c, req, -5000, f, "delete absent")
    req = record_op(T.QUAD_CMD_DELETE, victim["id"], session=91)
    c.send(req)
    expect_ack(c, req, 0, f, "delete")
    left = [p for p in glob.glob(os.path.join(mount, "mux*", base + "*"))]
    if left:
        f.append("files left: %r" % left)
    after, p = read_list(mount)
    f.extend(p)
    if [r["id"] for r in after] != [r["id"] for r in recs if r["id"] != victim["id"]]:
        f.append("list after delete %r" % [r["id"] for r in after])
    req = set_time(2024, 1, 2, 3, 4, 5, session=92)
    c.send(req)
    expect_ack(c, req, 0, f, "set time")
    c.close()
    return report(f)


def format_rows(host, port, mount, guard):
    recs, f = read_list(mount)
    c = Connection(host, port, timeout=10.0)
    req = format_request(1, guard ^ 0x5A5A, session=100)
    c.send(req)
    expect_ack(c, req, -1, f, "wrong guard")
    kept, p = read_list(mount)
    if len(kept) != len(recs):
        f.append("the list changed after a refused format")
    for ftype in (2, 3, 1):
        req = format_request(ftype, guard, session=101 + ftype)
        c.send(req)
        expect_ack(c, req, 0, f, "format type %d" % ftype)
        fm, p = ask(c, request(T.STATUS_FREE_MEMORY_REQUEST, session=110 + ftype), T.STATUS_FREE_MEMORY_RESPONSE)
        if not fm or fm["formatting"] != 1:
            f.append("type %d: byte 60 while formatting %r" % (ftype, fm))
        req = record_op(T.QUAD_CMD_DELETE, 1, session=120 + ftype)
        c.send(req)
        expect_ack(c, req, -5000, f, "delete while formatting (type %d)" % ftype)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            fm, p = ask(c, request(T.STATUS_FREE_MEMORY_REQUEST, session=130 + ftype), T.STATUS_FREE_MEMORY_RESPONSE)
            if fm and fm["formatting"] == 0:
                break
            time.sleep(0.2)
        if not fm or fm["formatting"] != 0:
            f.append("type %d: the format did not end" % ftype)
    files = [p for p in glob.glob(os.path.join(mount, "mux*", "*"))]
    if files:
        f.append("files left after format type 1: %r" % files)
    after, p = read_list(mount)
    f.extend(p)
    if after:
        f.append("%d records after format type 1" % len(after))
    c.close()
    return report(f)


def format_type1(host, port, mount, guard, folders):
    """Format type 1: FOLDERS (a,b,..) of the medium and the list emptied."""
    c = Connection(host, port, timeout=10.0)
    f = []
    req = format_request(1, guard, session=180)
    c.send(req)
    expect_ack(c, req, 0, f, "format type 1")
    deadline = time.monotonic() + 30
    fm = None
    while time.monotonic() < deadline:
        time.sleep(0.2)
        fm, p = ask(c, request(T.STATUS_FREE_MEMORY_REQUEST, session=181), T.STATUS_FREE_MEMORY_RESPONSE)
        if fm and fm["formatting"] == 0:
            break
    if not fm or fm["formatting"] != 0:
        f.append("the format did not end")
    left = [p for d in folders.split(",") for p in glob.glob(os.path.join(mount, d, "*"))]
    if left:
        f.append("files left after format type 1: %r" % left)
    recs, p = read_list(mount)
    f.extend(p)
    if recs:
        f.append("%d records after format type 1" % len(recs))
    c.close()
    return report(f)


def start_only(host, port):
    c = Connection(host, port, timeout=10.0)
    f = []
    req = start_record(b"cut", (0, 1), session=110)
    c.send(req)
    expect_ack(c, req, 0, f, "start cut")
    c.close()
    return report(f)


def list_ids(mount, ids):
    recs, f = read_list(mount)
    if [r["id"] for r in recs] != ids:
        f.append("ids %r, expected %r" % ([r["id"] for r in recs], ids))
    return report(f)


def empty_list(mount):
    f = []
    for n in (1, 2):
        d = open(os.path.join(mount, "quad_recordings_%d.bin" % n), "rb").read()
        if d != b"\0\0\0\0":
            f.append("copy %d of the empty list: %r" % (n, d))
    return report(f)


def rebuilt(mount, rid):
    recs, f = read_list(mount)
    r = next((x for x in recs if x["id"] == rid), None)
    if r is None:
        return report(f + ["no record %d in %r" % (rid, [x["id"] for x in recs])])
    s = r["file"].decode()
    text = "%s%s%d%s%s%s" % (s[9:11], s[6:8], int(s[1:5]), s[12:14], s[15:17], s[18:20])
    sec = sdx_seconds(os.path.join(mount, "mux2", s[:-3] + ".sdx"))  # the last folder found sets it
    want = dict(name=("Record_" + text).encode(), name_len=50, mask=0x3, channels=2, erasable=0,
                date=name_time(r["file"]), length=sec * 1000)
    for k, v in want.items():
        if r[k] != v:
            f.append("rebuilt %s %r, expected %r" % (k, r[k], v))
    return report(f)


def damage(mount):
    p = os.path.join(mount, "quad_recordings_1.bin")
    d = bytearray(open(p, "rb").read())
    d[len(d) // 2] ^= 0xFF
    open(p, "wb").write(bytes(d))
    return 0


def dir_table(host, port, mount, running_left):
    """Pages of 2 over the list from indexes 1 and 3; a start date equal to
    the first record's start time leaves it out; a running recording is
    never listed."""
    recs, f = read_list(mount)
    ids = [r["id"] for r in recs if r["length"] != -1]
    c = Connection(host, port, timeout=10.0)
    frm, to = (2000, 1, 1, 0, 0, 0), (2100, 1, 1, 0, 0, 0)
    for start, want in ((1, ids[:2]), (3, ids[2:4])):
        r, p = ask(c, dir_request(2, start, frm, to, session=120 + start), T.DIR_RESPONSE)
        f.extend(p)
        got = [e[0] for e in r["entries"][:r["number_on_page"]]] if r else None
        if not r or got != want or r["total"] != len(ids) - running_left:
            f.append("page from %d: total %r ids %r, expected %r of %d" % (start, r and r["total"], got, want,
                                                                          len(ids)))
    t = time.localtime(recs[0]["date"])
    r, p = ask(c, dir_request(20, 1, (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec), to,
                              session=130), T.DIR_RESPONSE)
    got = [e[0] for e in r["entries"][:r["number_on_page"]]] if r else None
    if got != ids[1:]:
        f.append("from the first start time: %r, expected %r" % (got, ids[1:]))
    c.close()
    return report(f)


def quota(host, port, mode, mount, device):
    c = Connection(host, port, timeout=10.0)
    f = []
    if mode == "none":
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            msg = c.receive(timeout=0.5, skip=(T.KEEP_ALIVE,))
            if msg is not None and parse_header(msg)["msg_type"] == T.OUT_OF_QUOTA:
                f.append("OUT_OF_QUOTA above 5000 MB: %r" % parse_reply(msg))
                break
        st, p = ask(c, request(T.QUAD_CMD_STATUS, session=140), T.STATUS_RESPONSE)
        if not st or st["RecordingStatus"] != 1:
            f.append("not recording: %r" % st)
    else:
        os.unlink(device)
        subprocess.run(["umount", "-l", mount], check=False)
        msg = c.receive(timeout=15.0, skip=(T.KEEP_ALIVE,))
        r = parse_reply(msg) if msg is not None else None
        if not r or (r["msg_type"], r["free_mb"], r["quota_code"]) != (T.OUT_OF_QUOTA, 0, 3):
            f.append("after the card was pulled: %r" % r)
        deadline = time.monotonic() + 15
        st = None
        while time.monotonic() < deadline:
            st, p = ask(c, request(T.QUAD_CMD_STATUS, session=141), T.STATUS_RESPONSE)
            if st and st["RecordingStatus"] == 0:
                break
            time.sleep(0.2)
        if not st or st["RecordingStatus"] != 0:
            f.append("still recording after the card was pulled: %r" % st)
    c.close()
    return report(f)


def check_data_file(f, mount, folder, base, sent, exact):
    path = os.path.join(mount, folder, base + ".dat")
    want = b"".join(sent)
    # The data stage writes on its own thread: wait (bounded) for the bytes.
    deadline = time.monotonic() + 20
    data = None
    while time.monotonic() < deadline:
        data = open(path, "rb").read() if os.path.exists(path) else None
        if data is not None and len(data) >= len(want):
            break
        time.sleep(0.2)
    if data is None:
        f.append("%s missing" % path)
    elif exact:
        if data != want:
            f.append("%s: %d bytes, %d sent; equal prefix %d" % (path, len(data), len(want),
                                                                   len(os.path.commonprefix([data, want]))))
    else:
        if not data.startswith(want) or len(data) % 512 or data[len(want):].strip(b"\0"):
            f.append("%s: %d bytes, %d sent, equal prefix %d" % (path, len(data), len(want),
                                                                  len(os.path.commonprefix([data, want]))))
        ts = os.path.join(mount, folder, base + ".ts")
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                              "csv=p=0", ts], capture_output=True, text=True).stdout
        if "data" not in out:
            f.append("no data stream in %s: %r" % (ts, out))


def wait_capture_ready(dport, group, timeout=15.0):
    """Waits (bounded) until a UDP socket is bound to DPORT and, for a
    multicast source, GROUP is joined: a datagram sent before that is lost,
    and the ".dat" file would not start with the first one sent."""
    port_hex = ":%04X" % dport
    group_hex = "%08X" % struct.unpack("<I", socket.inet_aton(group))[0] if group else None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as u:
            bound = any(line.split()[1].endswith(port_hex) for line in u.readlines()[1:])
        joined = True
        if group_hex:
            with open("/proc/net/igmp") as g:
                joined = any(line.split()[0] == group_hex for line in g if line.startswith("\t"))
        if bound and joined:
            return True
        time.sleep(0.05)
    return False


def wait_datagram_read(dport, timeout=10.0):
    """Waits (bounded) until the receive queues of the sockets bound to
    DPORT are empty: the unit has read what was sent."""
    port_hex = ":%04X" % dport
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as u:
            queued = [int(w[4].split(":")[1], 16) for w in (line.split() for line in u.readlines()[1:])
                      if w[1].endswith(port_hex)]
        if queued and max(queued) == 0:
            return True
        time.sleep(0.005)
    return False


def unit_threads(names):
    """Threads of the unit in this network namespace whose name is one of
    NAMES: {(pid, tid): name}."""
    own = os.readlink("/proc/self/ns/net")
    out = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if pid == str(os.getpid()) or os.readlink("/proc/%s/ns/net" % pid) != own:
                continue
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/comm" % (pid, tid)) as c:
                    name = c.read().strip()
                if name in names:
                    out[(pid, tid)] = name
        except OSError:
            continue
    return out


def waits_done(key):
    """How often a thread has gone to wait (its voluntary switches)."""
    try:
        with open("/proc/%s/task/%s/status" % key) as s:
            for line in s:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def wait_threads_waited(keys, deadline):
    """Waits until each thread of KEYS has gone to wait once more: it has
    finished what it was doing and waits again."""
    start = {k: waits_done(k) for k in keys}
    while time.monotonic() < deadline:
        now = {k: waits_done(k) for k in keys}
        if all(now[k] is None or start[k] is None or now[k] > start[k] for k in keys):
            return True
        time.sleep(0.005)
    return False


def wait_datagram_taken(dport, timeout=10.0):
    """Waits (bounded) until the unit has read what was sent to DPORT, its
    capture thread has handed it on and waits again, and its data stages
    have woken since and wait again: the datagram has been taken."""
    deadline = time.monotonic() + timeout
    if not wait_datagram_read(dport, timeout):
        return False
    threads = unit_threads({"data_capture", "denc_task", "data_writer"})
    capture = [k for k, n in threads.items() if n == "data_capture"]
    stages = [k for k, n in threads.items() if n != "data_capture"]
    return wait_threads_waited(capture, deadline) and wait_threads_waited(stages, deadline)


def telemetry(host, port, mount, dport, folder, exact, codes, group=None):
    """Datagrams sent to DPORT while recording: the ".dat" file in FOLDER
    holds them in order (exactly, or zero-padded to 512 bytes); with the
    data-source form ffprobe finds a KLV data stream in the recording."""
    c = Connection(host, port, timeout=10.0)
    f = []
    req = start_record(b"data", codes, session=150)
    c.send(req)
    expect_ack(c, req, 0, f, "start with data")
    if not wait_capture_ready(dport, group):
        f.append("no capture socket on port %d%s" % (dport, " joined to " + group if group else ""))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if group:
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    sent = []
    for i in range(40):
        d = bytes([(i * 7 + j) & 0xFF for j in range(100 + i * 13)])
        tx.sendto(d, (group or "127.0.0.1", dport))
        sent.append(d)
        # The unit keeps one datagram waiting for its data stage at a time
        # and drops one pushed before the stage took the one before: the next
        # goes once this one has been taken.
        if not wait_datagram_taken(dport):
            f.append("datagram %d not taken by the unit's data stage within 10 s" % i)
            break
    time.sleep(1.0)
    req = record_op(T.QUAD_CMD_STOP_RECORD, session=151)
    c.send(req)
    expect_ack(c, req, 0, f, "stop with data")
    c.close()
    recs, p = read_list(mount)
    f.extend(p)
    base = recs[-1]["file"].decode()[:-3] if recs else "?"
    for one in folder.split(","):
        check_data_file(f, mount, one, base, sent, exact)
    return report(f)


def cameras(host, port, size, ids, flags, timeout=20.0):
    """ACTIVE_CAMERAS_RESPONSE until its flags are FLAGS (the device watch
    sees a camera come or go within a pass or two)."""
    c = Connection(host, port, timeout=10.0)
    f = []
    deadline = time.monotonic() + timeout
    got = None
    session = 160
    while time.monotonic() < deadline:
        r, p = ask(c, request(T.ACTIVE_CAMERAS_REQUEST, session=session), T.ACTIVE_CAMERAS_RESPONSE)
        session += 1
        got = r and (r["msg_size"], r["count"], r["cameras"])
        if r and p == [] and got == (size, len(ids), list(zip(ids, flags))):
            break
        time.sleep(0.2)
    else:
        f.append("active cameras %r, expected %d bytes, %r" % (got, size, list(zip(ids, flags))))
    c.close()
    return report(f)


def data_export(host, port, ftp_root, mount, files, codes):
    """Export of the last record with its data bit: each FOLDER:NUMBER.EXT
    of FILES is <mount>/FOLDER/<base>.EXT on the unit and
    <id>_tlm/<base>_NUMBER.EXT on the server, byte for byte."""
    recs, f = read_list(mount)
    if not recs:
        return report(f + ["no record"])
    rid, base = recs[-1]["id"], recs[-1]["file"].decode()[:-3]
    if not recs[-1]["mask"] & 0x800:
        f.append("record %d has no data bit: mask 0x%x" % (rid, recs[-1]["mask"]))
    os.makedirs(os.path.join(ftp_root, "%d_tlm" % rid), exist_ok=True)
    c = Connection(host, port, timeout=10.0)
    req = export(rid, codes, b"tlm", session=170, src="127.0.0.1")
    c.send(req)
    expect_ack(c, req, 0, f, "export with data")
    c.close()
    want = {}
    for item in files.split(","):
        folder, target = item.split(":")
        number, ext = target.split(".")
        src = os.path.join(mount, folder, base + "." + ext)
        if not os.path.exists(src):
            f.append("%s missing on the unit" % src)
            continue
        want[os.path.join(ftp_root, "%d_tlm" % rid, "%s_%s.%s" % (base, number, ext))] = open(src, "rb").read()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not all(os.path.exists(p) and open(p, "rb").read() == d
                                                  for p, d in want.items()):
        time.sleep(0.2)
    for p, d in want.items():
        if not os.path.exists(p) or open(p, "rb").read() != d:
            f.append("%s differs from the source" % p)
    extra = sorted(set(os.listdir(os.path.join(ftp_root, "%d_tlm" % rid))) - set(os.path.basename(p) for p in want))
    if extra:
        f.append("more files exported: %r" % extra)
    return report(f)


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "record" and len(argv) == 6:
        return record(argv[2], int(argv[3]), argv[4], float(argv[5]))
    if cmd == "more" and len(argv) == 5:
        return more(argv[2], int(argv[3]), float(argv[4]))
    if cmd == "play" and len(argv) == 5:
        return play_rows(argv[2], int(argv[3]), int(argv[4]))
    if cmd == "stream" and len(argv) == 4:
        return stream_rows(argv[2], int(argv[3]))
    if cmd == "export" and len(argv) == 6:
        return export_rows(argv[2], int(argv[3]), argv[4], argv[5])
    if cmd == "delete" and len(argv) == 5:
        return delete_rows(argv[2], int(argv[3]), argv[4])
    if cmd == "format" and len(argv) == 6:
        return format_rows(argv[2], int(argv[3]), argv[4], int(argv[5], 0))
    if cmd == "start" and len(argv) == 4:
        return start_only(argv[2], int(argv[3]))
    if cmd == "ids" and len(argv) >= 3:
        return list_ids(argv[2], [int(x) for x in argv[3:]])
    if cmd == "empty" and len(argv) == 3:
        return empty_list(argv[2])
    if cmd == "rebuilt" and len(argv) == 4:
        return rebuilt(argv[2], int(argv[3]))
    if cmd == "damage" and len(argv) == 3:
        return damage(argv[2])
    if cmd == "dirtable" and len(argv) == 6:
        return dir_table(argv[2], int(argv[3]), argv[4], int(argv[5]))
    if cmd == "quota" and len(argv) == 7:
        return quota(argv[2], int(argv[3]), argv[4], argv[5], argv[6])
    if cmd == "telemetry" and len(argv) >= 9:
        group = argv[7] if argv[7] != "-" else None
        return telemetry(argv[2], int(argv[3]), argv[4], int(argv[5]), argv[6], argv[8] == "exact",
                         [int(x) for x in argv[9:]], group)
    if cmd == "format1" and len(argv) == 7:
        return format_type1(argv[2], int(argv[3]), argv[4], int(argv[5], 0), argv[6])
    if cmd == "cameras" and len(argv) == 7:
        return cameras(argv[2], int(argv[3]), int(argv[4]), [int(x) for x in argv[5].split(",")],
                       [int(x) for x in argv[6].split(",")])
    if cmd == "dataexport" and len(argv) >= 8:
        return data_export(argv[2], int(argv[3]), argv[4], argv[5], argv[6], [int(x) for x in argv[7:]])
    if cmd == "list" and len(argv) == 4:
        recs, p = read_list(argv[2])
        if len(recs) != int(argv[3]):
            p.append("%d records, expected %s" % (len(recs), argv[3]))
        return report(p)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
