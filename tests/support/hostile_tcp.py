"""Short hostile TCP connections against a server, for the tests' python3
peers: `count` connections from four loopback addresses, 20 at a time, each
sending one of `kinds`, shutting its side and reading until the server has
closed its side too, so every connection has ended in the server when
`hostile_connections` returns."""
import selectors
import socket
import time


def hostile_connections(host, port, count, kinds):
    """Returns (ended, refused_or_stuck)."""
    sel = selectors.DefaultSelector()
    started = done = failed = 0
    deadline = time.monotonic() + 600
    while done < count and time.monotonic() < deadline:
        while started < count and len(sel.get_map()) < 20:
            s = None
            try:
                s = socket.create_connection((host, port), timeout=5.0,
                                             source_address=("127.0.0.%d" % (1 + started % 4), 0))
                s.sendall(kinds[started % len(kinds)])
                s.shutdown(socket.SHUT_WR)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, time.monotonic())
            except OSError:
                if s is not None:
                    s.close()
                failed += 1
                done += 1
            started += 1
        for key, _ in sel.select(timeout=1.0):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                done += 1
        for key in list(sel.get_map().values()):
            if time.monotonic() - key.data > 30:
                failed += 1
                sel.unregister(key.fileobj)
                key.fileobj.close()
                done += 1
    print("HOSTILE %d connections, %d refused or stuck" % (done, failed))
    return done, failed
