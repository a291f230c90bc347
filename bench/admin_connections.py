#!/usr/bin/env python3
"""Holds connections open to the Admin API for the RSS figures of bench/admin_api.sh.

  admin_connections.py PORT idle|live COUNT TOKEN

idle: each connection sends one keep-alive GET /livez and keeps the connection after the answer.
live: each connection opens the live-metrics stream and keeps it (its events are read and dropped).
Prints how many connections are open, then holds them until standard input closes."""
import selectors
import socket
import sys

port, kind, count, token = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
if kind == "idle":
    request = b"GET /livez HTTP/1.1\r\nhost: x\r\n\r\n"
else:
    request = ("GET /api/metrics/live HTTP/1.1\r\nhost: x\r\nauthorization: Bearer %s\r\n\r\n" % token).encode()

held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        s.close()
        continue
    s.setblocking(False)
    held.append(s)

print(len(held), flush=True)
selector = selectors.DefaultSelector()
selector.register(sys.stdin, selectors.EVENT_READ)
for s in held:
    selector.register(s, selectors.EVENT_READ)
while True:
    for key, _ in selector.select():
        if key.fileobj is sys.stdin:
            if not sys.stdin.buffer.read1(1):
                sys.exit(0)
        else:
            try:
                if not key.fileobj.recv(65536):
                    selector.unregister(key.fileobj)
            except BlockingIOError:
                pass
