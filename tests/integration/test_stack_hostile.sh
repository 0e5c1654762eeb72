#!/usr/bin/env bash
# One hostile client against the exit node's stack and proxies
# (tools/zark_tun_harness -p -u), while another client keeps being served.
# Three namespaces:
#   dev     the clients' device: the TUN device zt0 with the tunnel
#           addresses 10.155.37.201 (the bystander), .202 and .203 (hostile
#           clients); what a hostile client sends by hand comes from
#           10.155.99.99, an address the device does not own, so that its
#           kernel leaves the stack's answers alone;
#   exit    the harness, whose host sockets leave through 203.0.113.1;
#   public  a TCP server on 203.0.113.10:80 that greets and holds every
#           connection, and a UDP echo on 203.0.113.53:53.
# Each case of the table below attacks, then the bystander must still get
# through, and the warnings the attack causes are written at most once a
# second per client.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

[ -x "$ZT_BUILD/bin/zark_tun_harness" ] || zt_fail "no harness in $ZT_BUILD/bin"
command -v python3 >/dev/null || zt_fail "python3 missing"

zt_ns_create dev
zt_ns_create exit
zt_ns_create public

zt_ns_exec exit ip link add ex0 type veth peer name pub0 netns "${ZT_HOLDER[public]}"
zt_ns_exec exit ip addr add 203.0.113.1/24 dev ex0
zt_ns_exec exit ip link set ex0 up
zt_ns_exec exit ip route add default via 203.0.113.10
zt_ns_exec public ip addr add 203.0.113.10/24 dev pub0
zt_ns_exec public ip addr add 203.0.113.53/24 dev pub0
zt_ns_exec public ip link set pub0 up

work=$ZT_TMP/work
mkdir -p "$work/exit"
cp "$(dirname "$0")/zt_packets.py" "$work/"
cat >"$work/servers.py" <<'EOF'
# Greets and holds every TCP connection (the hostile ones too); echoes UDP.
import select, socket, sys, time
tcp = socket.socket()
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("203.0.113.10", 80))
tcp.listen(1024)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("203.0.113.53", 53))
open(sys.argv[1], "w").close()
held = []
deadline = time.time() + 240
while time.time() < deadline:
    ready, _, _ = select.select([tcp, udp], [], [], 1.0)
    if tcp in ready:
        c, _ = tcp.accept()
        try:
            c.sendall(b"hi\n")
        except OSError:
            pass
        held.append(c)
    if udp in ready:
        data, frm = udp.recvfrom(4096)
        udp.sendto(data, frm)
EOF
zt_ns_spawn public "$ZT_TMP/servers.log" python3 "$work/servers.py" "$work/servers.ready"
zt_wait_for 10 test -e "$work/servers.ready" || zt_fail "servers: $(cat "$ZT_TMP/servers.log")"

harness_log=$ZT_TMP/harness.log
ulimit -n 4096 # room for the capped client's sessions and everyone else's
zt_harness_start exit "$harness_log" "$work/exit" -p -u -t 200
zt_harness_tun_to exit dev 10.155.37.201 10.155.37.202 10.155.37.203

cat >"$work/hostile.py" <<'EOF'
import errno, socket, struct, sys, time
ETH_P_IP, PACKET_OUTGOING = 0x0800, 4
FORGED = "10.155.99.99"  # not the device's: its kernel ignores the answers

from zt_packets import csum

def ipv4(src, dst, proto, body):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + body

def syn(src, sport, dst, dport):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, 1000, 0, 5 << 4, 0x02, 65535, 0, 0)
    tcp = tcp[:16] + struct.pack("!H", csum(s + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    return ipv4(src, dst, 6, tcp)

def udp(src, sport, dst, dport, payload):
    # Checksum 0: none, allowed over IPv4.
    return ipv4(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)

def raw():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.bind(("zt0", ETH_P_IP))
    return s

def synacks(s, seconds):
    # Ports of FORGED that got a SYN-ACK.
    ports, end = set(), time.time() + seconds
    s.settimeout(0.1)
    while time.time() < end:
        try:
            data, addr = s.recvfrom(65535)
        except socket.timeout:
            continue
        if addr[2] == PACKET_OUTGOING or len(data) < 40 or data[9] != 6:
            continue
        if socket.inet_ntoa(data[16:20]) != FORGED:
            continue
        ihl = (data[0] & 15) * 4
        dport, flags = struct.unpack("!H", data[ihl + 2:ihl + 4])[0], data[ihl + 13]
        if flags & 0x12 == 0x12:
            ports.add(dport)
    return ports

def bystander_tcp():
    try:
        c = socket.create_connection(("203.0.113.10", 80), timeout=5,
                                     source_address=("10.155.37.201", 0))
        line = c.makefile("rb").readline()
        c.close()
        return "bystander " + ("served" if line == b"hi\n" else "got %r" % line)
    except OSError as e:
        return "bystander failed: %s" % e

def bystander_udp():
    # Asks as a resolver does, again after a silent second or two: while the
    # flood still fills the device's queue (500 datagrams), the kernel drops
    # whatever else is written to it, the bystander's question too.
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(("10.155.37.201", 0))
    c.settimeout(2)
    for _ in range(3):
        c.sendto(b"ping", ("203.0.113.53", 53))
        try:
            return "bystander " + ("served" if c.recvfrom(4096)[0] == b"ping" else "wrong answer")
        except socket.timeout:
            continue
    return "bystander failed: no answer"

case = sys.argv[1]
if case == "syn_flood":
    # Handshakes it never completes, far beyond its share of the backlog.
    s = raw()
    for i in range(300):
        s.sendto(syn(FORGED, 20000 + i, "203.0.113.10", 80), ("zt0", ETH_P_IP))
    print("answered %d of 300" % len(synacks(s, 2)))
    print(bystander_tcp())
elif case == "tcp_cap":
    # Real connections from one client address, all held open.
    socks, reset = [], 0
    for i in range(600):
        try:
            socks.append(socket.create_connection(("203.0.113.10", 80), timeout=5,
                                                  source_address=("10.155.37.202", 0)))
        except OSError:
            reset += 1
    time.sleep(2)
    alive = 0
    for c in socks:
        c.setblocking(False)
        try:
            alive += 1 if c.recv(16) == b"hi\n" else 0
        except BlockingIOError:
            alive += 1
        except OSError:
            reset += 1
    print("held %d of 600" % alive)
    print(bystander_tcp())
elif case == "udp_flood":
    # A full set of sessions, then datagrams that would each make one more.
    s = raw()
    for i in range(101):
        s.sendto(udp("10.155.37.203", 41000 + i, "203.0.113.53", 53, b"x"), ("zt0", ETH_P_IP))
    time.sleep(0.5)
    flood = [udp("10.155.37.203", 42000 + i % 20000, "203.0.113.53", 53, b"x") for i in range(50000)]
    for p in flood:
        s.sendto(p, ("zt0", ETH_P_IP))
    print("sent 50000")
    print(bystander_udp())
EOF

# lines_about CODE HEX: the warnings of CODE about the client HEX (%#x of its
# address as stored) and the summaries of those held back.
lines_about() {
  grep -cE "VELEC_00$1: .*$2|Suppressed [0-9]+ more VELEC_00$1 lines about $2\." "$harness_log" || true
}

# case | expected output | warning | the client as the log prints it | what must hold
while IFS='|' read -r name expect code hex what; do
  start=$(date +%s)
  out=$(zt_ns_exec dev python3 "$work/hostile.py" "$name" 2>&1) || zt_fail "$name: $out"
  sleep 2 # held-back warnings are summed up once their second has passed
  took=$(($(date +%s) - start + 1))
  zt_expect_eq "$out" "$(printf '%b' "$expect")" "$what"
  n=$(lines_about "$code" "$hex")
  zt_check "$name: $n warnings about $hex in about $took s, at least one and at most one a second" \
    test "$n" -ge 1 -a "$n" -le "$took"
  zt_check "the harness survives $name" kill -0 "$ZT_HARNESS_PID"
done <<'EOF'
syn_flood|answered 64 of 300\nbystander served|291|0x63639b0a|300 half-open handshakes take 64 backlog places; another client still connects
tcp_cap|held 512 of 600\nbystander served|292|0xca259b0a|600 connections from one client: 512 sessions, the rest reset; another client still connects
udp_flood|sent 50000\nbystander served|177|0xcb259b0a|50,000 datagrams over the UDP session cap; another client is still answered
EOF

zt_harness_stop
zt_pass
