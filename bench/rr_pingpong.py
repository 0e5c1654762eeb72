#!/usr/bin/python3
"""TCP request/response round trip, for machines without sockperf.

  rr_pingpong.py server HOST PORT LIMIT_S
      accepts one connection and echoes fixed-size messages until the client
      closes or LIMIT_S seconds pass.
  rr_pingpong.py client HOST PORT SECONDS [SIZE]
      one connection with TCP_NODELAY; one SIZE-byte request (default 64)
      outstanding at a time, for SECONDS (after 100 warm-up requests);
      prints "n N avg_us A p50_us P p99_us Q".

Both ends stop on their own: every socket call has a time-out.
"""
import socket
import sys
import time


def recv_exact(sock, size):
    buf = bytearray()
    while len(buf) < size:
        chunk = sock.recv(size - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def server(host, port, limit_s):
    deadline = time.monotonic() + limit_s
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, port))
    lsock.listen(1)
    lsock.settimeout(limit_s)
    conn, _ = lsock.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.settimeout(5)
    while time.monotonic() < deadline:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    conn.close()


def client(host, port, seconds, size):
    sock = socket.create_connection((host, port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    msg = b"x" * size
    for _ in range(100):
        sock.sendall(msg)
        if recv_exact(sock, size) is None:
            sys.exit("connection closed during warm-up")
    rtts = []
    end = time.monotonic() + seconds
    clock = time.perf_counter_ns
    while time.monotonic() < end and len(rtts) < 10_000_000:
        t0 = clock()
        sock.sendall(msg)
        if recv_exact(sock, size) is None:
            sys.exit("connection closed")
        rtts.append(clock() - t0)
    sock.close()
    rtts.sort()
    n = len(rtts)
    print("n %d avg_us %.1f p50_us %.1f p99_us %.1f" %
          (n, sum(rtts) / n / 1000, rtts[n // 2] / 1000, rtts[min(n - 1, n * 99 // 100)] / 1000))


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "server":
        server(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    elif len(sys.argv) >= 5 and sys.argv[1] == "client":
        size = int(sys.argv[5]) if len(sys.argv) > 5 else 64
        client(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), size)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
