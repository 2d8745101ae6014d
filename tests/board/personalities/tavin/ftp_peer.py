#!/usr/bin/env python3
"""The FTP server of the export tests: pyftpdlib.

    ftp_peer.py ROOT USER PASSWORD PORT READY_FILE

Serves ROOT on 127.0.0.1:PORT to USER with PASSWORD (read and write).
READY_FILE is written once the port listens. Runs until killed.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    root, user, password, port, ready = os.path.abspath(argv[1]), argv[2], argv[3], int(argv[4]), argv[5]
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", port), handler)  # listens from here on
    with open(ready, "w") as f:
        f.write("ok\n")
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
