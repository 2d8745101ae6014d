#!/usr/bin/env python3
"""Independent client of the Merid command server (UDP 8899 on 127.0.0.1).

Usage: merid_client.py [--timeout S] [--port P] [--raw] REQUEST [REQUEST ...]
Each REQUEST is sent as one datagram (JSON text, or @N for N bytes of a padded
valid request, or -raw text with --raw). For each request one line is printed:
"NOANSWER", or the answer text followed by a tab and the element types of
"data" (i integer, f real, s text) as python's json module reads them.
"""
import json
import socket
import sys


def kinds(values):
    out = ''
    for v in values:
        if isinstance(v, bool):
            out += '?'
        elif isinstance(v, int):
            out += 'i'
        elif isinstance(v, float):
            out += 'f'
        elif isinstance(v, str):
            out += 's'
        else:
            out += '?'
    return out


def padded(size):
    head = '{"id":8,"len":0,"pad":"'
    tail = '"}'
    return (head + 'x' * (size - len(head) - len(tail)) + tail).encode()


def main(argv):
    timeout, port = 1.0, 8899
    args = []
    i = 0
    while i < len(argv):
        if argv[i] == '--timeout':
            timeout = float(argv[i + 1]); i += 2
        elif argv[i] == '--port':
            port = int(argv[i + 1]); i += 2
        else:
            args.append(argv[i]); i += 1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    s.settimeout(timeout)
    for a in args:
        data = padded(int(a[1:])) if a.startswith('@') else a.encode()
        s.sendto(data, ('127.0.0.1', port))
        try:
            reply, peer = s.recvfrom(65536)
        except socket.timeout:
            print('NOANSWER', flush=True)
            continue
        text = reply.decode()
        obj = json.loads(text)
        print(text + '\t' + kinds(obj.get('data', [])), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
