#!/usr/bin/env python3
"""Independent reader of the AI encode packet stream (datagrams in order, or a
".ai" recording). Finds packets by the 0xA5 0xA5 sync, checks the header and
payload CRC-8, parses the box list and the image records, and writes the
pictures of each kind to <prefix>_box.bin and <prefix>_bg.bin (one access unit
after the other). Prints one JSON summary on standard output.

usage: ai_packet_reader.py STREAM_FILE OUT_PREFIX
"""
import json
import struct
import sys

_TAIL = bytes.fromhex(
    "F0F7FEF9ECEBE2E5888F868194939A9D"
    "A8AFA6A1B4B3BABD787F767164636A6D"
    "585F565144434A4D30373E392C2B2225"
    "10171E190C0B020560676E697C7B7275"
    "484F464154535A5DE0E7EEE9FCFBF2F5"
    "D8DFD6D1C4C3CACD90979E998C8B8285")


def _table():
    t = []
    for i in range(160):
        c = i
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
        t.append(c)
    t.extend(_TAIL)
    assert len(t) == 256
    return t


TABLE = _table()


def crc8(data):
    c = 0
    for b in data:
        c = TABLE[c ^ b]
    return c


def parse(buf, prefix):
    out = {"packets": [], "skipped": 0, "cut_tail": 0, "trailing_nonzero": 0, "bad_image_crc": 0}
    box_f = open(prefix + "_box.bin", "wb")
    bg_f = open(prefix + "_bg.bin", "wb")
    i = 0
    n = len(buf)
    while i + 21 <= n:
        if buf[i] != 0xA5 or buf[i + 1] != 0xA5:
            if buf[i] != 0:
                out["trailing_nonzero"] += 1
            i += 1
            continue
        head = bytearray(buf[i:i + 21])
        total = struct.unpack_from("<I", head, 5)[0]
        want = head[2]
        head[2] = 0
        if crc8(head) != want or total < 21:
            out["skipped"] += 1
            i += 1
            continue
        if i + total > n:
            # A packet whose end has not arrived (yet): the stream's tail.
            out["cut_tail"] = n - i
            i = n
            break
        pkt = buf[i:i + total]
        if crc8(pkt[21:]) != pkt[3]:
            out["skipped"] += 1
            i += 1
            continue
        seq = pkt[4]
        w, h = struct.unpack_from("<HH", pkt, 9)
        flags, track_fps, cleared, held = pkt[13], pkt[14], pkt[15], pkt[16]
        ms = struct.unpack_from("<I", pkt, 17)[0]
        p = 21
        boxes = []
        images = []
        ok = True
        if flags & 0x01:
            count = struct.unpack_from("<I", pkt, p)[0]
            p += 4
            for _ in range(count):
                if p + 14 > total:
                    ok = False
                    break
                cls, idx, x, y, bw, bh, dw, dh = struct.unpack_from("<BBHHHHHH", pkt, p)
                boxes.append({"cls": cls, "i": idx, "x": x, "y": y, "w": bw, "h": bh, "dw": dw, "dh": dh})
                p += 14
        kinds = []
        if flags & 0x02:
            kinds.append("box")
        if flags & 0x04 or flags & 0x08:
            kinds.append("bg")
        for kind in kinds:
            if p + 10 > total:
                ok = False
                break
            icrc, key, iw, ih, ln = struct.unpack_from("<BBHHI", pkt, p)
            data = pkt[p + 10:p + 10 + ln]
            if len(data) != ln:
                ok = False
                break
            if crc8(data) != icrc:
                out["bad_image_crc"] += 1
            (box_f if kind == "box" else bg_f).write(data)
            images.append({"kind": kind, "key": key, "w": iw, "h": ih, "len": ln})
            p += 10 + ln
        out["packets"].append({"seq": seq, "len": total, "w": w, "h": h, "flags": flags, "track_fps": track_fps,
                               "cleared": cleared, "held": held, "ms": ms, "boxes": boxes, "images": images,
                               "complete": ok and p == total})
        i += total
    # Whatever is left after the last packet (a recording's zero padding).
    out["trailing_nonzero"] += sum(1 for b in buf[i:] if b != 0) if i < n else 0
    box_f.close()
    bg_f.close()
    return out


def main():
    with open(sys.argv[1], "rb") as f:
        buf = f.read()
    print(json.dumps(parse(buf, sys.argv[2])))


if __name__ == "__main__":
    main()
