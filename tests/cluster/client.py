#!/usr/bin/env python3
"""HTTP client of the cluster test: readiness, the checks through the balancer (and through
Debian's own nginx configuration), a paced load whose every answer is checked, a rate-limited
download checked by hash, and one cut short."""
import argparse
import gzip
import hashlib
import http.client
import json
import os
import select
import sys
import threading
import time
import urllib.parse

# Small answers the load asks for, besides the small files: the pages, the catalogue, a listing.
PAGES = ["/", "/ascii", "/files", "/static/images/"]


def split(base):
    u = urllib.parse.urlsplit(base)
    return u.hostname, u.port or 80


def get(base, path, headers=None, timeout=30, method="GET", body=None):
    host, port = split(base)
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def url_path(rel):
    return "/" + urllib.parse.quote(rel)


def read_file(site, rel):
    with open(os.path.join(site, rel), "rb") as f:
        return f.read()


def small_files(site):
    """(URL path, bytes) of every file directly in static/images, the generated ones included."""
    out = []
    d = os.path.join(site, "static", "images")
    for name in sorted(os.listdir(d)):
        if not os.path.isfile(os.path.join(d, name)):
            continue  # a sub-folder answers with a redirect, not bytes
        with open(os.path.join(d, name), "rb") as f:
            out.append((url_path("static/images/" + name), f.read()))
    return out


def cmd_wait(a):
    deadline = time.monotonic() + a.timeout
    while time.monotonic() < deadline:
        try:
            if get(a.base, a.path, timeout=2)[0] == 200:
                return 0
        except OSError:
            pass
        time.sleep(0.05)
    print(f"wait: {a.base}{a.path} gave no 200 within {a.timeout} s", file=sys.stderr)
    return 1


class Checks:
    def __init__(self):
        self.failed = 0

    def expect(self, what, ok, detail=""):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"))
        self.failed += not ok


def cmd_checks(a):
    """Each route through the balancer, the small answers also straight from every instance:
    the instances share one folder, so all must give the same bytes."""
    c = Checks()
    os.makedirs(a.refdir, exist_ok=True)
    for i, path in enumerate(PAGES):
        status, h, body = get(a.base, path)
        c.expect(f"GET {path} through the balancer: {status}, {len(body)} bytes", status == 200,
                 f"status {status}")
        same = [get(inst, path)[2] == body for inst in a.instance]
        c.expect(f"GET {path}: the same bytes from each of {len(same)} instances", all(same),
                 f"differs from {[inst for inst, s in zip(a.instance, same) if not s]}")
        with open(os.path.join(a.refdir, str(i)), "wb") as f:
            f.write(body)
        if path == "/files":
            c.expect("catalogue is JSON", h.get("content-type", "").startswith("application/json"),
                     h.get("content-type"))
            listed = set(json.loads(body).get("ImageNames") or [])
            want = {"static/images/" + n for n in os.listdir(os.path.join(a.site, "static", "images"))}
            c.expect(f"catalogue lists all {len(want)} images", want <= listed, sorted(want - listed)[:3])
        if path == "/static/images/":
            c.expect("listing names the generated files", b"small-01.png" in body)
        if path in ("/", "/ascii"):
            c.expect(f"{path} is HTML", h.get("content-type", "").startswith("text/html"),
                     h.get("content-type"))

    with open(os.path.join(a.site, a.big.lstrip("/")), "rb") as f:
        data = f.read()
    status, h, body = get(a.base, a.big)
    c.expect(f"GET {a.big}: {status}, {len(body)} bytes, sha256 equal",
             status == 200 and hashlib.sha256(body).digest() == hashlib.sha256(data).digest(),
             f"status {status}, {len(body)} of {len(data)} bytes")

    name = "sun set #2.png"
    with open(os.path.join(a.site, "static", "images", name), "rb") as f:
        small = f.read()
    status, _, body = get(a.base, url_path("static/images/" + name))
    c.expect("an escaped name (sun%20set%20%232.png) reaches the instance as sent",
             status == 200 and body == small, f"status {status}")

    first, last = 1000, 1000 + 65535
    status, h, body = get(a.base, a.big, {"Range": f"bytes={first}-{last}"})
    c.expect(f"Range bytes={first}-{last}: {status} {h.get('content-range')}",
             status == 206 and body == data[first:last + 1]
             and h.get("content-range") == f"bytes {first}-{last}/{len(data)}",
             f"{len(body)} bytes")
    status, h, body = get(a.base, a.big, {"Range": f"bytes={len(data)}-"})
    c.expect(f"unsatisfiable Range: {status}", status == 416, f"status {status}")

    lm = get(a.base, "/static/images/small-01.png")[1].get("last-modified")
    status, h, body = get(a.base, "/static/images/small-01.png", {"If-Modified-Since": lm})
    c.expect(f"If-Modified-Since {lm}: {status}, {len(body)} bytes", status == 304 and body == b"",
             f"status {status}")
    status, h, body = get(a.base, "/static/images/small-01.png",
                          {"If-Modified-Since": "Thu, 01 Jan 1970 00:00:01 GMT"})
    c.expect(f"If-Modified-Since in 1970: {status}", status == 200, f"status {status}")

    # Compression is the balancer's: pages and the catalogue come gzipped when asked for,
    # straight from an instance never; media never.
    gz = {"Accept-Encoding": "gzip"}
    for path in ("/", "/files"):
        plain = get(a.base, path)[2]
        status, h, body = get(a.base, path, gz)
        c.expect(f"GET {path} accepting gzip: {status}, {h.get('content-encoding')}, {len(body)} of"
                 f" {len(plain)} bytes, Vary {h.get('vary')}",
                 status == 200 and h.get("content-encoding") == "gzip"
                 and gzip.decompress(body) == plain and "Accept-Encoding" in h.get("vary", ""),
                 f"status {status}")
        status, h, body = get(a.instance[0], path, gz)
        c.expect(f"GET {path} accepting gzip, straight from an instance: uncompressed",
                 status == 200 and "content-encoding" not in h and body == plain,
                 h.get("content-encoding"))
    status, h, body = get(a.base, "/static/images/small-01.png", gz)
    c.expect(f"GET a .png accepting gzip: {h.get('content-encoding', 'uncompressed')}",
             status == 200 and "content-encoding" not in h and body == read_file(
                 a.site, "static/images/small-01.png"), f"status {status}")

    # Every method gets the answer GET gets from an instance; the balancer lets only GET and
    # HEAD through.
    catalogue = get(a.base, "/files")[2]
    status, _, body = get(a.instance[0], "/files", method="POST", body=b"x=1")
    c.expect(f"POST /files straight to an instance: {status}, the catalogue",
             status == 200 and body == catalogue, f"status {status}")
    for method, path in (("POST", "/files"), ("DELETE", "/static/images/small-01.png"),
                         ("PUT", "/")):
        status, h, _ = get(a.base, path, method=method, body=b"x=1")
        c.expect(f"{method} {path} through the balancer: {status}, Allow {h.get('allow')}",
                 status == 405 and h.get("allow") == "GET, HEAD", f"status {status}")
    status, h, body = get(a.base, "/files", method="HEAD")
    c.expect(f"HEAD /files through the balancer: {status}, no body",
             status == 200 and body == b"", f"status {status}")

    print(f"checks: {c.failed} failed")
    return 1 if c.failed else 0


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = self.correct = self.wrong_status = self.wrong_bytes = self.failed = 0
        self.status_500 = self.reconnected = 0
        self.examples = []

    def add(self, kind, detail=None):
        with self.lock:
            self.sent += 1
            if kind == "ok":
                self.correct += 1
                return
            setattr(self, kind, getattr(self, kind) + 1)
            if len(self.examples) < 10:
                self.examples.append(f"{time.strftime('%H:%M:%S')} {kind}: {detail}")


def cmd_debian(a):
    """Through nginx as Debian configures it, the pages and the catalogue are the instances' own
    (not the default site's welcome page); prints what gzip makes of them."""
    c = Checks()
    for path in ("/", "/ascii", "/files"):
        status, _, body = get(a.base, path)
        own = get(a.instance[0], path)[2]
        c.expect(f"GET {path} through Debian's nginx: {status}, the instance's {len(body)} bytes",
                 status == 200 and body == own and b"Welcome to nginx" not in body, f"status {status}")
        if path != "/ascii":
            status, h, zipped = get(a.base, path, {"Accept-Encoding": "gzip"})
            c.expect(f"  ... gzip: {len(own):,} -> {len(zipped):,} bytes",
                     h.get("content-encoding") == "gzip" and gzip.decompress(zipped) == own)
    return 1 if c.failed else 0


def cmd_cut(a):
    """Reads --bytes of a download, then closes the connection: a client that left."""
    host, port = split(a.base)
    conn = http.client.HTTPConnection(host, port, timeout=30)
    conn.request("GET", a.path)
    r = conn.getresponse()
    got = len(r.read(a.bytes))
    conn.close()
    print(f"  cut the download of {a.path} after {got} bytes (status {r.status})")
    return 0 if r.status == 200 else 1


def cmd_load(a):
    """Up to --requests GETs over --connections keep-alive connections, paced at --rate a
    second, ending early at --seconds or once --stop-file exists."""
    targets = small_files(a.site)
    for i, path in enumerate(PAGES):
        with open(os.path.join(a.refdir, str(i)), "rb") as f:
            targets.append((path, f.read()))
    host, port = split(a.base)
    tally = Tally()
    start = time.monotonic()
    stopped = threading.Event()

    def closed_while_idle(conn):
        return conn.sock is not None and select.select([conn.sock], [], [], 0)[0]

    def fetch(conn, path, served):
        """The answer to GET path. With --reconnect, as HTTP/1.1 clients do: a keep-alive
        connection the balancer closed while idle (as a reload of nginx does) is replaced
        before use, and a request on it that got no answer at all is sent once more."""
        if a.reconnect and served and closed_while_idle(conn):
            conn.close()
            served = 0
            with tally.lock:
                tally.reconnected += 1
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r, r.read()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            if not (a.reconnect and served):
                raise
            conn.close()
            with tally.lock:
                tally.reconnected += 1
            conn.request("GET", path)
            r = conn.getresponse()
            return r, r.read()

    def worker(t):
        conn = http.client.HTTPConnection(host, port, timeout=30)
        served = 0
        for n in range(t, a.requests, a.connections):
            if stopped.is_set():
                break
            delay = start + n / a.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            path, want = targets[n % len(targets)]
            try:
                r, body = fetch(conn, path, served)
                served += 1
                if r.status != 200:
                    if r.status == 500:
                        with tally.lock:
                            tally.status_500 += 1
                    tally.add("wrong_status", f"{path} {r.status}")
                elif body != want:
                    tally.add("wrong_bytes", f"{path} {len(body)} of {len(want)} bytes")
                else:
                    tally.add("ok")
            except (OSError, http.client.HTTPException) as e:
                tally.add("failed", f"{path} {type(e).__name__}: {e}")
                conn.close()
                served = 0

    def watch():
        while not stopped.wait(0.05):
            if time.monotonic() - start > a.seconds or (a.stop_file and os.path.exists(a.stop_file)):
                stopped.set()

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(a.connections)]
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    stopped.set()
    took = time.monotonic() - start
    errors = tally.sent - tally.correct
    print(f"{a.label}: requests sent {tally.sent}, answers correct {tally.correct}, errors {errors}"
          f" (wrong status {tally.wrong_status} of which 500 {tally.status_500},"
          f" wrong bytes {tally.wrong_bytes},"
          f" failed {tally.failed}); {a.connections} connections, {took:.1f} s")
    if a.reconnect:
        print(f"  keep-alive connections the balancer closed while idle, opened again: {tally.reconnected}")
    for e in tally.examples:
        print(f"  {e}")
    short = not a.stop_file and tally.sent < a.requests
    if short:
        print(f"  only {tally.sent} of {a.requests} requests were sent within {a.seconds} s")
    return 1 if errors or short or tally.sent == 0 else 0


def cmd_download(a):
    """One GET read at --rate bytes a second; the body must hash to the file's."""
    with open(a.file, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    host, port = split(a.base)
    conn = http.client.HTTPConnection(host, port, timeout=60)
    h = hashlib.sha256()
    got = 0
    start = time.monotonic()
    try:
        conn.request("GET", a.path)
        r = conn.getresponse()
        status, length = r.status, r.getheader("Content-Length")
        while True:
            chunk = r.read(64 << 10)
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
            delay = start + got / a.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        error = ""
    except (OSError, http.client.HTTPException) as e:
        status, length, error = "-", "-", f", {type(e).__name__}: {e}"
    took = time.monotonic() - start
    ok = status == 200 and h.hexdigest() == want and got == os.path.getsize(a.file)
    print(f"download {a.path}: status {status}, {got} of {os.path.getsize(a.file)} bytes"
          f" (Content-Length {length}), sha256 {'equal' if ok else 'DIFFERENT'}, {took:.1f} s{error}")
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("wait")
    w.add_argument("base")
    w.add_argument("--path", default="/files")
    w.add_argument("--timeout", type=float, default=10)
    c = sub.add_parser("checks")
    c.add_argument("base")
    c.add_argument("--instance", action="append", default=[])
    c.add_argument("--site", required=True)
    c.add_argument("--big", required=True)
    c.add_argument("--refdir", required=True)
    ld = sub.add_parser("load")
    ld.add_argument("base")
    ld.add_argument("--label", default="load")
    ld.add_argument("--site", required=True)
    ld.add_argument("--refdir", required=True)
    ld.add_argument("--requests", type=int, default=2000)
    ld.add_argument("--connections", type=int, default=20)
    ld.add_argument("--rate", type=float, default=400)
    ld.add_argument("--seconds", type=float, default=60)
    ld.add_argument("--stop-file")
    ld.add_argument("--reconnect", action="store_true")
    db = sub.add_parser("debian")
    db.add_argument("base")
    db.add_argument("--instance", action="append", default=[])
    cu = sub.add_parser("cut")
    cu.add_argument("base")
    cu.add_argument("--path", required=True)
    cu.add_argument("--bytes", type=int, default=1 << 20)
    d = sub.add_parser("download")
    d.add_argument("base")
    d.add_argument("--path", required=True)
    d.add_argument("--file", required=True)
    d.add_argument("--rate", type=float, required=True)
    a = p.parse_args()
    return {"wait": cmd_wait, "checks": cmd_checks, "debian": cmd_debian, "cut": cmd_cut, "load": cmd_load,
            "download": cmd_download}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
