"""Reads a pcap file of a client's uplink (Ethernet, as tcpdump writes it)
and judges the UDP datagrams between the client and its exit node: does any
of them carry a plain inner IPv4 packet to or from the web host, or HTTP
text? Prints one line "datagrams=N large=N plain_ipv4=N http_text=N".

Usage: tunnel_capture.py PCAP CLIENT_IP PEER_IP WEB_IP
"""
import socket
import struct
import sys


def datagrams(path, client, peer):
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
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < ihl + 8:
            continue
        src, dst = ip[12:16], ip[16:20]
        if {src, dst} != {client, peer}:
            continue
        yield ip[ihl + 8:]


def main():
    path = sys.argv[1]
    client, peer, web = (socket.inet_aton(a) for a in sys.argv[2:5])
    total = large = plain = http = 0
    for payload in datagrams(path, client, peer):
        total += 1
        if len(payload) > 100:
            large += 1
        if (len(payload) >= 20 and payload[0] >> 4 == 4
                and web in (payload[12:16], payload[16:20])):
            plain += 1
        if b"HTTP/1." in payload or b"hello " in payload:
            http += 1
    print("datagrams=%d large=%d plain_ipv4=%d http_text=%d" % (total, large, plain, http))


main()
