#!/usr/bin/env python3
"""A small FTP server for the export tests, written from RFC 959.

    ftp_peer.py ROOT USER PASSWORD PORT READY_FILE

Serves ROOT on 127.0.0.1:PORT; USER/PASS must match; STOR writes below ROOT
(a missing folder is refused with 553). Passive mode only (PASV and EPSV).
READY_FILE is written once the port listens. Runs until killed.
"""
import os
import socket
import sys
import threading


def serve(conn, root, user, password):
    f = conn.makefile("rb")
    out = lambda text: conn.sendall((text + "\r\n").encode())
    out("220 ready")
    name, logged, data_listener, cwd = None, False, None, "/"
    try:
        for raw in f:
            line = raw.decode("latin-1").rstrip("\r\n")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd == "USER":
                name, logged = arg, False
                out("331 password please")
            elif cmd == "PASS":
                logged = name == user and arg == password
                out("230 logged in" if logged else "530 login incorrect")
            elif cmd == "QUIT":
                out("221 bye")
                return
            elif not logged:
                out("530 please log in")
            elif cmd in ("TYPE", "MODE", "STRU"):
                out("200 ok")
            elif cmd == "PWD":
                out('257 "%s"' % cwd)
            elif cmd == "CWD":
                target = os.path.normpath(os.path.join(cwd, arg))
                if os.path.isdir(root + target):
                    cwd = target
                    out("250 ok")
                else:
                    out("550 no such folder")
            elif cmd == "MKD":
                target = os.path.normpath(os.path.join(cwd, arg))
                try:
                    os.mkdir(root + target)
                    out('257 "%s" created' % target)
                except OSError:
                    out("550 cannot create")
            elif cmd in ("PASV", "EPSV"):
                if data_listener:
                    data_listener.close()
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                port = data_listener.getsockname()[1]
                if cmd == "PASV":
                    out("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
                else:
                    out("229 Entering Extended Passive Mode (|||%d|)" % port)
            elif cmd == "SIZE":
                path = root + os.path.normpath(os.path.join(cwd, arg))
                out("213 %d" % os.path.getsize(path) if os.path.isfile(path) else "550 no such file")
            elif cmd in ("STOR", "APPE"):
                path = root + os.path.normpath(os.path.join(cwd, arg))
                if not data_listener or not os.path.isdir(os.path.dirname(path)):
                    out("553 cannot store there")
                    continue
                out("150 send it")
                dc, _ = data_listener.accept()
                with open(path, "ab" if cmd == "APPE" else "wb") as dst:
                    while True:
                        chunk = dc.recv(65536)
                        if not chunk:
                            break
                        dst.write(chunk)
                dc.close()
                data_listener.close()
                data_listener = None
                out("226 stored")
            else:
                out("502 not implemented")
    except OSError:
        pass
    finally:
        conn.close()


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    root, user, password, port, ready = os.path.abspath(argv[1]), argv[2], argv[3], int(argv[4]), argv[5]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    with open(ready, "w") as f:
        f.write("ok\n")
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, root, user, password), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
