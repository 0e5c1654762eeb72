#!/usr/bin/env python3
"""A resolver stand-in for the integration tests: answers every A question
with one address and writes "SOURCE NAME" per question it gets to a log, so
a test sees which way a lookup went. Runs until it is killed (the test's
clean-up kills every process of its namespaces).

Usage: dns_stub.py LISTEN_ADDRESS ANSWER_ADDRESS LOG_FILE
"""
import socket
import struct
import sys


def question_name(msg, at):
    labels = []
    # A question's name has at most 127 labels; a longer walk is garbage.
    for _ in range(128):
        if at >= len(msg):
            return None, at
        n = msg[at]
        at += 1
        if n == 0:
            return ".".join(labels), at
        if n & 0xC0 or at + n > len(msg):
            return None, at
        labels.append(msg[at:at + n].decode("ascii", "replace"))
        at += n
    return None, at


def answer(msg, addr):
    if len(msg) < 12:
        return None, None
    ident, flags, qd = struct.unpack("!HHH", msg[:6])
    if qd != 1 or flags & 0x8000:
        return None, None
    name, end = question_name(msg, 12)
    if name is None or end + 4 > len(msg):
        return None, None
    qtype, _ = struct.unpack("!HH", msg[end:end + 4])
    question = msg[12:end + 4]
    records = b""
    count = 0
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
        count = 1
    # A reply to the question, recursion available, no error.
    head = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, count, 0, 0)
    return name, head + question + records


def main():
    listen, addr, log = sys.argv[1], sys.argv[2], sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 53))
    with open(log, "a", buffering=1) as out:
        out.write("ready\n")
        while True:
            msg, peer = s.recvfrom(4096)
            name, reply = answer(msg, addr)
            if reply is None:
                continue
            out.write("%s %s\n" % (peer[0], name))
            s.sendto(reply, peer)


if __name__ == "__main__":
    main()
