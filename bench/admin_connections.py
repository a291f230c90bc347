#!/usr/bin/env python3
"""Holds connections open to the Admin API for the RSS figures of bench/admin_api.sh.

  admin_connections.py PORT idle|live TOKEN COUNT...

idle: each connection sends one keep-alive GET /livez and keeps the connection after the answer.
live: each connection opens the live-metrics stream and keeps it (its events are read and dropped).
Opens the connections in batches of the COUNTs given: prints how many of a batch are open, and
waits for a line on standard input before the next one; holds them all until standard input closes."""
import selectors
import socket
import sys

port, kind, token, batches = int(sys.argv[1]), sys.argv[2], sys.argv[3], [int(a) for a in sys.argv[4:]]
if kind == "idle":
    request = b"GET /livez HTTP/1.1\r\nhost: x\r\n\r\n"
else:
    request = ("GET /api/metrics/live HTTP/1.1\r\nhost: x\r\nauthorization: Bearer %s\r\n\r\n" % token).encode()

selector = selectors.DefaultSelector()


def open_batch(count):
    opened = 0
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
        selector.register(s, selectors.EVENT_READ)
        opened += 1
    print(opened, flush=True)


def serve_until_line():
    """Reads and drops what the held connections send; True once a line came in, False at the end of input."""
    while True:
        for key, _ in selector.select():
            if key.fileobj is sys.stdin:
                line = sys.stdin.buffer.read1(1)
                if not line:
                    return False
                if line == b"\n":
                    return True
            else:
                try:
                    if not key.fileobj.recv(65536):
                        selector.unregister(key.fileobj)
                except BlockingIOError:
                    pass


selector.register(sys.stdin, selectors.EVENT_READ)
for i, count in enumerate(batches):
    open_batch(count)
    if i + 1 < len(batches) and not serve_until_line():
        sys.exit(0)
while serve_until_line():
    pass
