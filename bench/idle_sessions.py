#!/usr/bin/python3
"""Many concurrent idle TCP connections, for bench/idle_sessions.sh.

  idle_sessions.py listen HOST PORT LIMIT_S STATUS_FILE
      accepts connections and holds them; whenever the number it holds
      changes, writes it to STATUS_FILE (replaced atomically); ends after
      LIMIT_S seconds.
  idle_sessions.py connect HOST PORT N HOLD_S [BATCH [SOURCES]]
      opens N connections one after another, prints "open N" once all are
      established (or "failed K ERROR" and ends), holds them idle for HOLD_S
      seconds, closes them BATCH at a time (default 100; 0: all at once)
      20 ms apart and prints "closed". SOURCES: comma-separated local
      addresses the connections take in turn (the exit node caps the
      sessions of one client address).

Neither end sends a byte. Both need RLIMIT_NOFILE above N.
"""
import os
import selectors
import socket
import sys
import time


def write_status(path, count):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % count)
    os.replace(tmp, path)


def listen(host, port, limit_s, status):
    deadline = time.monotonic() + limit_s
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, port))
    lsock.listen(4096)
    lsock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(lsock, selectors.EVENT_READ, None)
    held = {}
    written = -1
    write_status(status, 0)
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            if key.data is None:
                for _ in range(256):
                    try:
                        conn, _ = lsock.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    conn.setblocking(False)
                    held[conn.fileno()] = conn
                    sel.register(conn, selectors.EVENT_READ, conn)
            else:
                conn = key.data
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:  # the far end closed
                    sel.unregister(conn)
                    held.pop(conn.fileno(), None)
                    conn.close()
        if len(held) != written:
            written = len(held)
            write_status(status, written)


def connect(host, port, n, hold_s, batch, sources):
    socks = []
    for i in range(n):
        src = (sources[i % len(sources)], 0) if sources else None
        try:
            socks.append(socket.create_connection((host, port), timeout=5, source_address=src))
        except OSError as e:
            print("failed %d %s" % (i, e), flush=True)
            sys.exit(1)
    print("open %d" % len(socks), flush=True)
    time.sleep(hold_s)
    # Closing thousands at once sends as many FINs in one burst, and the
    # client's retransmissions of those that are lost come in bursts too.
    for i, s in enumerate(socks):
        s.close()
        if batch and (i + 1) % batch == 0:
            time.sleep(0.02)
    print("closed", flush=True)


def main():
    a = sys.argv
    if len(a) == 6 and a[1] == "listen":
        listen(a[2], int(a[3]), float(a[4]), a[5])
    elif len(a) in (6, 7, 8) and a[1] == "connect":
        connect(a[2], int(a[3]), int(a[4]), float(a[5]), int(a[6]) if len(a) >= 7 else 100,
                a[7].split(",") if len(a) == 8 else [])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
