#!/usr/bin/env python3
"""Independent reader and writer of the Merid credential store and password
line, for the tests (python3-cryptography's AESGCM, hashlib's MD5).

  merid_creds.py md5 USER REALM PASSWORD        -> hex digest
  merid_creds.py read KEYHEX FILE               -> "user|password" (hex of each)
  merid_creds.py write KEYHEX FILE USER PASSWORD
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main(a):
    if a[0] == 'md5':
        print(hashlib.md5(':'.join(a[1:4]).encode()).hexdigest())
        return 0
    key = bytes.fromhex(a[1])
    if a[0] == 'read':
        data = open(a[2], 'rb').read()
        magic, nonce, tag, length = struct.unpack_from('<4s12s16si', data, 0)
        assert magic == b'CRD2', magic
        ct = data[36:36 + length]
        assert len(ct) == length
        plain = AESGCM(key).decrypt(nonce, ct + tag, None)
        user, password, rest = plain.split(b'\0', 2)
        assert rest == b'', rest
        print(user.hex() + '|' + password.hex())
        return 0
    if a[0] == 'write':
        nonce = os.urandom(12)
        plain = a[3].encode() + b'\0' + a[4].encode() + b'\0'
        out = AESGCM(key).encrypt(nonce, plain, None)
        ct, tag = out[:-16], out[-16:]
        with open(a[2], 'wb') as f:
            f.write(struct.pack('<4s12s16si', b'CRD2', nonce, tag, len(ct)) + ct)
        return 0
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
