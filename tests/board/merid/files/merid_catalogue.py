#!/usr/bin/env python3
"""Independent reader and writer of the Merid catalogue record files
(rec_data1.bin / rec_data2.bin): N records of 112 bytes, little-endian
(int32 folder, int32 locked, int32 upload state, int32 reserved, uint64 size,
uint32 duration, 84-byte NUL-terminated name), then the zlib CRC-32 of the
records.

  read PATH            one line per record: "folder locked state size duration name",
                       "EMPTY" for no record, "BAD <reason>" when the file fails
  hex PATH             the file's bytes in hex
  write PATH [--tail K] [--badcrc] REC...
                       REC is "folder,locked,state,size,duration,name"; --tail
                       appends K extra data bytes (covered by the CRC),
                       --badcrc stores a wrong CRC
"""
import struct
import sys
import zlib

REC = struct.Struct('<iiiiQI84s')
assert REC.size == 112


def read(path):
    data = open(path, 'rb').read()
    if len(data) < 4:
        print('BAD short %d' % len(data))
        return
    body, stored = data[:-4], struct.unpack('<I', data[-4:])[0]
    if zlib.crc32(body) & 0xffffffff != stored:
        print('BAD crc')
        return
    n = len(body) // REC.size
    if n == 0:
        print('EMPTY')
    for i in range(n):
        folder, locked, state, reserved, size, duration, name = REC.unpack_from(body, i * REC.size)
        name = name.split(b'\0', 1)[0].decode('utf-8', 'replace')
        print('%d %d %d %d %d %s' % (folder, locked, state, size, duration, name))


def write(path, args):
    tail, bad, recs = 0, False, []
    i = 0
    while i < len(args):
        if args[i] == '--tail':
            tail = int(args[i + 1])
            i += 2
            continue
        if args[i] == '--badcrc':
            bad = True
            i += 1
            continue
        f = args[i].split(',', 5)
        recs.append(REC.pack(int(f[0]), int(f[1]), int(f[2]), 0, int(f[3]), int(f[4]), f[5].encode()))
        i += 1
    body = b''.join(recs) + b'\x55' * tail
    crc = zlib.crc32(body) & 0xffffffff
    if bad:
        crc ^= 1
    open(path, 'wb').write(body + struct.pack('<I', crc))


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        read(sys.argv[2])
    elif sys.argv[1] == 'hex':
        print(open(sys.argv[2], 'rb').read().hex())
    elif sys.argv[1] == 'write':
        write(sys.argv[2], sys.argv[3:])
