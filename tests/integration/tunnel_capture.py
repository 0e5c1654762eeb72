"""Reads a pcap file of a client's uplink (Ethernet, as tcpdump writes it)
and judges its UDP datagrams, over IPv4 or IPv6, direct to the exit node or
through the TURN relay (the capture holds only the client's uplink): does
any of them carry a plain inner IPv4 packet to or from the web host
(anywhere in the datagram, so behind a relay's framing too), or HTTP text?
Prints one line "datagrams=N large=N plain_ipv4=N http_text=N".

Usage: tunnel_capture.py PCAP CLIENT_IP PEER_IP WEB_IP [RELAY_IP]
"""
import socket
import struct
import sys


def datagrams(path):
    """The payload of every UDP datagram in the capture, over IPv4 or IPv6:
    ICE may settle on a pair of either family, direct or through the relay,
    and the capture holds nothing but the client's own uplink."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) < 14 + 20:
            continue
        ip = frame[14:]
        if frame[12:14] == b"\x08\x00":
            ihl = (ip[0] & 0x0F) * 4
            if ip[9] == 17 and len(ip) >= ihl + 8:
                yield ip[ihl + 8:]
        elif frame[12:14] == b"\x86\xdd":
            if len(ip) >= 48 and ip[6] == 17:
                yield ip[48:]


def holds_ipv4_with(payload, web):
    """An IPv4 header (version 4, 20 to 60 bytes) whose source or
    destination is web, at any offset."""
    at = payload.find(web)
    while at >= 0:
        for start in (at - 12, at - 16):
            if start >= 0 and payload[start] >> 4 == 4 and 5 <= payload[start] & 0x0F <= 15:
                return True
        at = payload.find(web, at + 1)
    return False


def main():
    path = sys.argv[1]
    web = socket.inet_aton(sys.argv[4])
    total = large = plain = http = 0
    for payload in datagrams(path):
        total += 1
        if len(payload) > 100:
            large += 1
        if holds_ipv4_with(payload, web):
            plain += 1
        if b"HTTP/1." in payload or b"hello " in payload:
            http += 1
    print("datagrams=%d large=%d plain_ipv4=%d http_text=%d" % (total, large, plain, http))


main()
