#!/usr/bin/env python3
"""Random requests against a running control server, with a ping after each batch.

The requests go from one socket, the pings from another, so the ping's reply
is told apart by the port it comes back to. The server serves one request at
a time in arrival order: the ping's reply therefore comes once every request
sent before it has been served. Every ping must be answered within the limit.

  ctl_flood_probe.py json|binary COUNT [--batch 100] [--limit 10] [--seed N]

Exit status 0 when every ping was answered; 1 with the failing batch's
requests written to stderr (hex for frames, text for JSON).
"""
import argparse
import json
import random
import select
import socket
import sys
import time

PORTS = {"json": 3030, "binary": 3100}
SYNC = 0xA5


def frame(cmd, payload):
    f = bytearray([SYNC, cmd, 0, len(payload) & 0xFF]) + bytes(payload)
    f[2] = (sum(f) - f[2]) & 0xFF
    return bytes(f)


# The three guarded commands (power off, factory default, reboot) never get the
# guard value: random payloads cannot hit four given bytes in 50,000 tries
# often enough to matter, and the requests below never set them on purpose.
def random_value(rng):
    r = rng.random()
    if r < 0.55:
        return rng.choice([0, 1, 2, 3, 7, 8, 255, 256, 65535, -1]) if rng.random() < 0.5 else rng.randint(-2**31, 2**31 - 1)
    if r < 0.85:
        alphabet = "abcXYZ0123456789./:_- "
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
    if r < 0.9:
        return rng.choice([None, True, False, 1.5])
    if r < 0.95:
        return [rng.randint(0, 9) for _ in range(rng.randint(0, 4))]
    return {"k": rng.randint(0, 9)}


def random_json(rng):
    req = {"id": rng.randint(0, 255)}
    if rng.random() < 0.95:
        req["len"] = rng.randint(0, 255)
    if rng.random() < 0.9:
        n = rng.randint(0, 32)
        if rng.random() < 0.6:  # all numbers: what most commands take
            req["data"] = [rng.choice([0, 1, 2, 3, 7, 8, 255, rng.randint(-2**31, 2**31 - 1)]) for _ in range(n)]
        else:
            req["data"] = [random_value(rng) for _ in range(n)]
    if rng.random() < 0.05:
        req["extra"] = random_value(rng)
    return json.dumps(req).encode()


def random_frame(rng):
    n = rng.choice([0, 1, 2, 4, 8, rng.randint(0, 255)])
    return frame(rng.randint(0, 255), bytes(rng.getrandbits(8) for _ in range(n)))


def drain(sock):
    while True:
        r, _, _ = select.select([sock], [], [], 0)
        if not r:
            return
        try:
            sock.recv(65536)
        except OSError:
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=sorted(PORTS))
    ap.add_argument("count", type=int)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--limit", type=float, default=10.0)
    ap.add_argument("--seed", type=int, default=54)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--recover", type=float, default=0,
                    help="after a missed ping, keep pinging this many seconds and report when it answers")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    port = PORTS[a.kind]
    make = random_json if a.kind == "json" else random_frame
    ping = b'{"id": 11, "len": 0}' if a.kind == "json" else frame(11, b"")

    req_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ping_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for s in (req_sock, ping_sock):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind((a.host, 0))

    sent = 0
    worst = 0.0
    t_start = time.monotonic()
    while sent < a.count:
        batch = [make(rng) for _ in range(min(a.batch, a.count - sent))]
        for r in batch:
            req_sock.sendto(r, (a.host, port))
        sent += len(batch)
        t0 = time.monotonic()
        ping_sock.sendto(ping, (a.host, port))
        answered = False
        while time.monotonic() - t0 < a.limit:
            r, _, _ = select.select([ping_sock, req_sock], [], [], 0.2)
            if req_sock in r:
                drain(req_sock)
            if ping_sock in r:
                ping_sock.recv(65536)
                answered = True
                break
        took = time.monotonic() - t0
        worst = max(worst, took)
        if not answered:
            print(f"ping after request {sent} not answered within {a.limit:.0f} s; the batch:", file=sys.stderr)
            for r in batch:
                print(r.decode(errors="replace") if a.kind == "json" else r.hex(), file=sys.stderr)
            if a.recover > 0:
                back = None
                while time.monotonic() - t0 < a.limit + a.recover and back is None:
                    ping_sock.sendto(ping, (a.host, port))
                    r, _, _ = select.select([ping_sock], [], [], 1.0)
                    if r:
                        ping_sock.recv(65536)
                        back = time.monotonic() - t0
                print(f"answered again after {back:.1f} s" if back else f"no answer within {a.limit + a.recover:.0f} s")
            print(f"FAIL {a.kind} sent={sent} worst_ping_s={worst:.3f}")
            return 1
    drain(req_sock)
    print(f"OK {a.kind} sent={sent} pings={(sent + a.batch - 1) // a.batch} worst_ping_s={worst:.3f} "
          f"total_s={time.monotonic() - t_start:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
