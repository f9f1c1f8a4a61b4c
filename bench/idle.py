#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against one server.

idle.py HOST PORT PATH COUNT READY_FILE HOLD_SECONDS [CLOSED_FILE]

Opens COUNT connections, sends one GET for PATH on each and reads the whole answer (the head's
Content-Length gives its end), then writes the number of connections that got a 2xx answer to
READY_FILE and holds them all open, sending nothing, until HOLD_SECONDS have passed or it gets
SIGTERM. Exits 1 when a connection fails or answers otherwise, or when the server closed any of
them while they were held; with CLOSED_FILE, writes how many it closed there instead (a server
at its descriptor limit may close idle connections to admit new ones).
"""
import selectors
import signal
import socket
import sys
import time


def main() -> int:
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, ready_file, hold = int(sys.argv[4]), sys.argv[5], float(sys.argv[6])
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n").encode()
    deadline = time.monotonic() + 60
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    opened = 0
    done = 0

    def fail(msg: str) -> int:
        print(f"idle.py: {msg}", file=sys.stderr)
        return 1

    # Connect in batches so that the listen queue never overflows.
    while done < count:
        if time.monotonic() > deadline:
            return fail(f"only {done} of {count} answers within 60 s")
        while opened < count and len(pending) < 256:
            s = socket.create_connection((host, port), timeout=10)
            s.setblocking(False)
            s.sendall(request)
            socks.append(s)
            pending[s] = bytearray()
            sel.register(s, selectors.EVENT_READ)
            opened += 1
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                return fail("a connection closed before its answer was complete")
            buf = pending[s]
            buf += data
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                continue
            head = buf[:end].decode("latin-1").split("\r\n")
            status = head[0].split(" ")
            if len(status) < 2 or not status[1].startswith("2"):
                return fail(f"answer {head[0]!r}")
            length = None
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if length is None:
                return fail("answer without Content-Length")
            if len(buf) - end - 4 >= length:
                sel.unregister(s)
                del pending[s]
                done += 1

    with open(ready_file, "w") as f:
        f.write(f"{done}\n")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    end_at = time.monotonic() + hold
    while not stop and time.monotonic() < end_at:
        time.sleep(0.2)
    # A server that dropped idle connections while they were held makes the figure meaningless.
    closed = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    if len(sys.argv) > 7:
        with open(sys.argv[7], "w") as f:
            f.write(f"{closed}\n")
        return 0
    if closed:
        return fail(f"{closed} of {count} idle connections were closed by the server")
    return 0


if __name__ == "__main__":
    sys.exit(main())
