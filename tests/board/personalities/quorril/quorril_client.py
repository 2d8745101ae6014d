#!/usr/bin/env python3
"""A Quorril station: sends one command to UDP 2020 and prints the reply.

Message: 5-byte header (A5, command, 8-bit sum of header and payload with
this byte counted as 0, uint16 LE payload length) and the payload. The reply
is checked the same way (sum, length field) and printed as hex.

    quorril_client.py HOST CMD int VALUE          payload: int32 LE
    quorril_client.py HOST CMD none
    quorril_client.py HOST CMD name NAME          payload: char[30]
    quorril_client.py HOST 2 save TASK OPTION NAME TEXT
    quorril_client.py HOST CMD hex PAYLOADHEX
    quorril_client.py HOST raw DATAGRAMHEX        sent as is
    add --bad-sum after CMD to spoil the checksum
    quorril_client.py HOST serve                  one request per line of
                                                  standard input (the words
                                                  after HOST), one answer line each
"""
import socket
import struct
import sys

PORT = 2020


def checksum(data):
    return sum(data) & 0xFF


def frame(cmd, payload, bad=False):
    raw = bytearray(struct.pack("<BBBH", 0xA5, cmd, 0, len(payload)) + payload)
    raw[2] = checksum(raw)
    if bad:
        raw[2] = (raw[2] + 1) & 0xFF
    return bytes(raw)


def name_field(name):
    raw = name.encode()
    return raw + b"\0" * (30 - len(raw)) if len(raw) < 30 else raw[:30]


def request(host, args):
    if args[0] == "raw":
        datagram = bytes.fromhex(args[1])
    else:
        cmd = int(args[0])
        bad = "--bad-sum" in args
        args = [a for a in args[1:] if a != "--bad-sum"]
        kind = args[0]
        if kind == "int":
            payload = struct.pack("<i", int(args[1]))
        elif kind == "none":
            payload = b""
        elif kind == "name":
            payload = name_field(args[1])
        elif kind == "save":
            payload = bytes([int(args[1]), int(args[2])]) + name_field(args[3]) + args[4].encode() + b"\0"
        elif kind == "hex":
            payload = bytes.fromhex(args[1])
        else:
            raise SystemExit("unknown payload kind")
        datagram = frame(cmd, payload, bad)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(30)
    s.sendto(datagram, (host, PORT))
    try:
        reply, _ = s.recvfrom(2048)
    except socket.timeout:
        return "NOREPLY -"
    finally:
        s.close()
    if reply[0] != 0xA5:
        return "BADSYNC " + reply.hex()
    length = struct.unpack_from("<H", reply, 3)[0]
    if len(reply) != 5 + length:
        return "BADLEN " + reply.hex()
    spoiled = bytearray(reply)
    spoiled[2] = 0
    if checksum(spoiled) != reply[2]:
        return "BADSUM " + reply.hex()
    return "REPLY " + reply.hex()


def main():
    host = sys.argv[1]
    if sys.argv[2] == "serve":
        for line in sys.stdin:
            words = line.split(" ")
            words[-1] = words[-1].rstrip("\n")
            print(request(host, words), flush=True)
        return
    answer = request(host, sys.argv[2:])
    print(answer)
    sys.exit(0 if answer.startswith("REPLY") else 1)


if __name__ == "__main__":
    main()
