#!/usr/bin/env python3
"""Clients that ask for a large answer and never read it.

readers.py HOST PORT PATH COUNT READY_FILE HOLD_SECONDS

Opens COUNT connections with a 4 KiB receive buffer, sends one GET for PATH on each and reads
nothing; writes COUNT to READY_FILE once every request is sent, then holds the connections open
until HOLD_SECONDS have passed or it gets SIGTERM. What the server keeps for them meanwhile is
what a crowd of slow readers costs it.
"""
import signal
import socket
import sys
import time


def main() -> int:
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, ready_file, hold = int(sys.argv[4]), sys.argv[5], float(sys.argv[6])
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((host, port))
        s.sendall(request)
        socks.append(s)
    with open(ready_file, "w") as f:
        f.write(f"{count}\n")
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    end_at = time.monotonic() + hold
    while not stop and time.monotonic() < end_at:
        time.sleep(0.2)
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
