#!/usr/bin/python3
"""Holds N connections to the dashboard open that never finish their request head, each sending a
header line every 4 s and opened again as soon as the server closes it; no token. For timing a
legitimate request beside them (bench.sh). Runs until killed.

  slow_clients.py URL N
"""

import selectors
import socket
import sys
import time
import urllib.parse


def connect(host, port):
    s = socket.create_connection((host, port))
    s.setblocking(False)
    s.send(b'GET /api/devices HTTP/1.1\r\nHost: %s:%d\r\n' % (host.encode(), port))
    return s


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    host, port, n = url.hostname, url.port, int(sys.argv[2])
    sel = selectors.DefaultSelector()
    conns = {}
    for _ in range(n):
        s = connect(host, port)
        sel.register(s, selectors.EVENT_READ)
        conns[s] = time.time()
    reopened = 0
    while True:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b''
            if not data:  # closed by the server: open another in its place
                sel.unregister(s)
                del conns[s]
                s.close()
                s = connect(host, port)
                sel.register(s, selectors.EVENT_READ)
                conns[s] = time.time()
                reopened += 1
        now = time.time()
        for s, last in list(conns.items()):
            if now - last >= 4:
                try:
                    s.send(b'X-Slow: 1\r\n')
                except OSError:
                    pass
                conns[s] = now


if __name__ == '__main__':
    main()
