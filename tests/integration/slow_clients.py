#!/usr/bin/env python3
"""Slow clients for the signalling server's tests.

Opens COUNT connections to HOST:PORT from the address SOURCE and keeps them
slow: in "head" mode each one completes TLS and then sends a request head
one byte every INTERVAL seconds; in "second" mode it first sends a whole
request at once and then the next one byte by byte on the same connection;
in "silent" mode it only opens TCP and sends nothing. Prints "open N, failed
F" once all are tried, then, when every connection has been closed by the
server or LIMIT seconds have passed, "closed N of M, longest open S s".
Everything it opened is closed on exit.
"""
import argparse
import selectors
import socket
import ssl
import sys
import time

QUICK = b"GET /c/country_code HTTP/1.1\r\nHost: signal.test\r\n\r\n"
HEAD = (b"POST /c/connect/init HTTP/1.1\r\nHost: signal.test\r\n"
        b"Content-Type: application/json\r\nContent-Length: 24\r\n\r\n")


def open_one(args, context):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A server that has no worker free for the handshake must not stall
    # the drip of the connections already open.
    raw.settimeout(args.interval)
    raw.bind((args.source, 0))
    raw.connect((args.host, args.port))
    if args.mode == "silent":
        return raw
    conn = context.wrap_socket(raw, server_hostname=args.server_name)
    if args.mode == "second":
        conn.sendall(QUICK)
    else:
        # The first byte at once, so that opening many does not leave the
        # early ones silent for longer than the others.
        conn.send(HEAD[:1])
    return conn


def drip(args, conns, now):
    """Sends each open connection its next byte when it is due."""
    if args.mode == "silent":
        return
    for c in conns:
        due = c[1] + (c[2] + (args.mode == "second")) * args.interval
        if c[3] is None and c[2] < len(HEAD) and now >= due:
            try:
                c[0].send(HEAD[c[2]:c[2] + 1])
                c[2] += 1
            except (ssl.SSLWantWriteError, BlockingIOError, socket.timeout):
                pass
            except OSError:
                c[3] = now


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--source", default="127.0.0.1")
    p.add_argument("--count", type=int, default=300)
    p.add_argument("--interval", type=float, default=2.0)
    p.add_argument("--limit", type=float, default=60.0)
    p.add_argument("--mode", choices=("head", "second", "silent"), default="head")
    p.add_argument("--cafile")
    p.add_argument("--server-name", default="signal.test")
    args = p.parse_args()

    context = ssl.create_default_context(cafile=args.cafile)
    start = time.monotonic()
    failed = 0
    conns = []  # [socket, opened_at, bytes_sent, closed_at or None]
    try:
        for _ in range(args.count):
            if time.monotonic() - start > args.limit:
                break
            try:
                conns.append([open_one(args, context), time.monotonic(),
                              1 if args.mode == "head" else 0, None])
            except OSError:
                failed += 1
            drip(args, conns, time.monotonic())
        print(f"open {len(conns)}, failed {failed}", flush=True)

        sel = selectors.DefaultSelector()
        for i, c in enumerate(conns):
            c[0].setblocking(False)
            sel.register(c[0], selectors.EVENT_READ, i)
        while time.monotonic() - start < args.limit:
            if all(c[3] is not None for c in conns):
                break
            now = time.monotonic()
            drip(args, conns, now)
            for key, _ in sel.select(timeout=0.1):
                c = conns[key.data]
                try:
                    data = c[0].recv(4096)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    if c[3] is None:
                        c[3] = time.monotonic()
                    sel.unregister(c[0])
        closed = [c[3] - c[1] for c in conns if c[3] is not None]
        longest = max(closed) if closed else 0.0
        print(f"closed {len(closed)} of {len(conns)}, longest open {longest:.1f} s",
              flush=True)
    finally:
        for c in conns:
            c[0].close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
