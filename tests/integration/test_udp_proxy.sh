#!/usr/bin/env bash
# The UDP proxy behind the stack glue (tools/zark_tun_harness -u). Three
# namespaces:
#   dev   the client's device: the TUN device zt0 with the tunnel addresses
#         10.155.37.201 and 10.155.37.202, every route through it;
#   exit  the exit node: the harness (stack, UDP proxy and its host sockets),
#         203.0.113.1 on a veth towards "pub", default route through it;
#   pub   the public hosts: a DNS-like responder on 203.0.113.53:53 and
#         198.51.100.53:53, a third host 203.0.113.54:7777, and listeners
#         that must hear nothing (a private host 192.168.7.7 routed from
#         exit, the multicast group 224.1.2.3).
# Checks: a client endpoint keeps one host socket whatever its destinations;
# a third host's datagram to that socket reaches the client with the third
# host as source; remote datagrams are cut to 4096 bytes and reach the client
# in fragments of at most the MTU; empty datagrams go out from the client but
# not back from a remote; refused destinations (loopback, private,
# link-local, 0.0.0.0/8, multicast, broadcast, reserved, the exit node's own
# address) get nothing out and no session; the 102nd session of one client
# address is throttled; malformed packets do no harm; the access log holds
# one line per session in the access-log format.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

harness=$ZT_BUILD/bin/zark_tun_harness
[ -x "$harness" ] || zt_fail "no harness at $harness"
command -v python3 >/dev/null || zt_fail "python3 missing"

workdir=$ZT_VERSION_ROOT/var  # the harness's working directory inside exit

zt_ns_create dev
zt_ns_create exit
zt_ns_create pub

# ---- public side ------------------------------------------------------------
ip link add zt-x$$ type veth peer name zt-p$$
# Gone with the namespaces once moved; this covers a failure before that.
ZT_CLEANUP+=("ip link del zt-x$$ 2>/dev/null")
ip link set zt-x$$ netns "${ZT_NETNS[exit]}"
ip link set zt-p$$ netns "${ZT_NETNS[pub]}"
zt_ns_exec exit ip link set zt-x$$ name xpub
zt_ns_exec pub ip link set zt-p$$ name pub0
zt_ns_exec exit ip addr add 203.0.113.1/24 dev xpub
zt_ns_exec exit ip link set xpub up
zt_ns_exec exit ip route add default via 203.0.113.53
# Without the filter, datagrams to this private network would leave.
zt_ns_exec exit ip route add 192.168.7.0/24 via 203.0.113.53
for a in 203.0.113.53/24 203.0.113.54/24 198.51.100.53/24 192.168.7.7/24; do
  zt_ns_exec pub ip addr add "$a" dev pub0
done
zt_ns_exec pub ip link set pub0 up
zt_ns_exec pub ip route add default dev pub0
zt_ns_exec exit mkdir -p "$workdir"

cat >"$ZT_TMP/responder.py" <<'EOF'
# The public hosts. Replies: "echo" -> "from IP:PORT" (the sender it saw);
# "third" -> the same, plus "third" from 203.0.113.54:7777; "big" -> 5000
# bytes; "" -> "got-empty"; "zero" -> an empty datagram, then "after-zero".
# Anything that reaches the trap sockets is written to the leak file.
import select, socket, struct, sys, time
leak_path, ready_path = sys.argv[1], sys.argv[2]
def bound(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    return s
servers = [bound("203.0.113.53", 53), bound("198.51.100.53", 53)]
third = bound("203.0.113.54", 7777)
traps = [bound("192.168.7.7", 53), bound("0.0.0.0", 9998)]
mcast = bound("0.0.0.0", 5353)
mcast.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.1.2.3") + socket.inet_aton("203.0.113.53"))
traps.append(mcast)
open(ready_path, "w").close()
big = bytes(i % 251 for i in range(5000))
deadline = time.time() + 200
while time.time() < deadline:
    ready, _, _ = select.select(servers + traps, [], [], 1.0)
    for s in ready:
        data, frm = s.recvfrom(65536)
        if s in traps:
            with open(leak_path, "a") as f:
                f.write("pub %s:%d <- %s:%d\n" % (s.getsockname() + frm))
            continue
        if data == b"big":
            s.sendto(big, frm)
        elif data == b"":
            s.sendto(b"got-empty", frm)
        elif data == b"zero":
            s.sendto(b"", frm)
            s.sendto(b"after-zero", frm)
        else:
            s.sendto(b"from %s:%d" % (frm[0].encode(), frm[1]), frm)
            if data == b"third":
                third.sendto(b"third", frm)
EOF

cat >"$ZT_TMP/traps.py" <<'EOF'
# The exit node's own services: nothing a client sends may reach them.
import select, socket, sys, time
leak_path, ready_path = sys.argv[1], sys.argv[2]
socks = []
for addr, port in (("127.0.0.1", 9999), ("0.0.0.0", 9998)):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    socks.append(s)
open(ready_path, "w").close()
deadline = time.time() + 200
while time.time() < deadline:
    ready, _, _ = select.select(socks, [], [], 1.0)
    for s in ready:
        data, frm = s.recvfrom(65536)
        with open(leak_path, "a") as f:
            f.write("exit %s:%d <- %s:%d\n" % (s.getsockname() + frm))
EOF

leaks=$ZT_TMP/leaks
: >"$leaks"
zt_ns_spawn pub "$ZT_TMP/responder.out" python3 "$ZT_TMP/responder.py" "$leaks" "$ZT_TMP/responder.ready"
zt_ns_spawn exit "$ZT_TMP/traps.out" python3 "$ZT_TMP/traps.py" "$leaks" "$ZT_TMP/traps.ready"
zt_wait_for 10 test -e "$ZT_TMP/responder.ready" || zt_fail "responder: $(cat "$ZT_TMP/responder.out")"
zt_wait_for 10 test -e "$ZT_TMP/traps.ready" || zt_fail "traps: $(cat "$ZT_TMP/traps.out")"

# ---- the harness in exit, its TUN device in dev -----------------------------
harness_log=$ZT_TMP/harness.log
# The access log is flushed every second (-f 1; every 10 s in the daemon).
zt_ns_spawn exit "$harness_log" bash -c 'cd "$1" && shift && exec "$@"' cd "$workdir" \
  "$harness" -i zt0 -u -f 1 -t 120 -v -v
harness_pid=$ZT_PID
ZT_CLEANUP+=('[ -z "$harness_pid" ] || kill -KILL "$harness_pid" 2>/dev/null')
zt_wait_for 10 grep -q '^ready$' "$harness_log" || {
  cat "$harness_log" >&2
  zt_fail "harness did not come up"
}
zt_ns_exec exit ip link set zt0 netns "${ZT_NETNS[dev]}"
zt_ns_exec dev ip addr add 10.155.37.201/16 dev zt0
zt_ns_exec dev ip addr add 10.155.37.202/16 dev zt0
zt_ns_exec dev ip link set zt0 mtu 1000 up
zt_ns_exec dev ip route add default dev zt0

cat >"$ZT_TMP/client.py" <<'EOF'
import socket, struct, sys
def udp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    s.settimeout(2)
    return s
def ask(s, payload, dst):
    s.sendto(payload, dst)
    try:
        data, frm = s.recvfrom(65536)
    except socket.timeout:
        return "timeout"
    return "%s:%d %s" % (frm[0], frm[1], data.decode() if len(data) < 100 else len(data))
def drain(s, limit):
    got = []
    try:
        while len(got) < limit:
            data, frm = s.recvfrom(65536)
            got.append("%s:%d %s" % (frm[0], frm[1], data.decode()))
    except socket.timeout:
        pass
    return got
def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def ipv4(src, dst, proto, body, length=None):
    total = 20 + len(body) if length is None else length
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 7, 0, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + body
def ipv4_udp(src, sport, dst, dport, payload):
    # UDP checksum 0: none, allowed over IPv4.
    return ipv4(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)
def inject(packets):
    # Straight onto the TUN device, whatever the client's own routing would do.
    p = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
    for pkt, proto in packets:
        p.sendto(pkt, ("zt0", proto))
    p.close()

cmd = sys.argv[1]
if cmd == "basic":
    s = udp("10.155.37.201", 40000)
    print(ask(s, b"echo", ("203.0.113.53", 53)))
    print(ask(s, b"echo", ("198.51.100.53", 53)))
    s.sendto(b"third", ("203.0.113.53", 53))
    for line in sorted(drain(s, 2)):
        print(line)
    print(ask(s, b"big", ("203.0.113.53", 53)))
    print(ask(s, b"", ("203.0.113.53", 53)))
    print(ask(s, b"zero", ("203.0.113.53", 53)))
elif cmd == "refused":
    # From the endpoint that has a session (40000) and from one that has
    # none (40001); then a datagram the proxy takes, the same way (40002).
    refused = [("127.0.0.1", 9999), ("203.0.113.1", 9998), ("192.168.7.7", 53),
               ("10.1.2.3", 53), ("172.16.0.1", 53), ("169.254.1.1", 53),
               ("0.0.0.0", 9998), ("0.1.2.3", 9998), ("224.1.2.3", 5353),
               ("255.255.255.255", 9998), ("240.0.0.1", 9998)]
    inject([(ipv4_udp("10.155.37.201", sport, d, dp, b"echo"), 0x0800)
            for sport in (40000, 40001) for d, dp in refused])
    s = udp("10.155.37.201", 40002)
    inject([(ipv4_udp("10.155.37.201", 40002, "203.0.113.53", 53, b"echo"), 0x0800)])
    print("\n".join(drain(s, 1)) or "timeout")
elif cmd == "malformed":
    src, dst = "10.155.37.201", "203.0.113.53"
    udp_hdr = struct.pack("!HHHH", 40003, 53, 12, 0)
    inject([
        (ipv4(src, dst, 17, udp_hdr[:5]), 0x0800),                    # cut UDP header
        (ipv4(src, dst, 17, udp_hdr + b"echo", length=9000), 0x0800),  # IP length beyond the packet
        (ipv4(src, dst, 17, b""), 0x0800),                            # no UDP at all
        (bytes(60), 0x0800),                                          # zeros
        # IPv6 UDP from fd00::1 to 2001:db8::53
        (struct.pack("!IHBB", 6 << 28, 12, 17, 64) + socket.inet_pton(socket.AF_INET6, "fd00::1")
         + socket.inet_pton(socket.AF_INET6, "2001:db8::53") + udp_hdr + b"echo", 0x86dd),
    ])
    # UDP length fields that disagree with the packet: the stack may pass
    # them on (without a checksum it does not compare); harmless either way.
    inject([
        (ipv4(src, dst, 17, struct.pack("!HHHH", 40004, 53, 4000, 0) + b"echo"), 0x0800),
        (ipv4(src, dst, 17, struct.pack("!HHHH", 40004, 53, 3, 0) + b"echo"), 0x0800),
    ])
    print("sent")
elif cmd == "cap":
    # 102 endpoints of one client address, in order.
    socks = [udp("10.155.37.202", 41000 + i) for i in range(102)]
    answered = [ask(s, b"echo", ("203.0.113.53", 53)) != "timeout" for s in socks]
    print("answered", sum(answered[:101]), "last", answered[101])
    print("again", ask(socks[101], b"echo", ("203.0.113.53", 53)))
    print("old", ask(socks[0], b"echo", ("198.51.100.53", 53)).split()[0])
EOF
client() { zt_ns_exec dev python3 "$ZT_TMP/client.py" "$@"; }

# ---- one endpoint, several destinations, a third host -----------------------
out=$(client basic) || zt_fail "client basic: $out"
zt_log "client: $out"
port=$(sed -n '1s/^203\.0\.113\.53:53 from 203\.0\.113\.1:\([0-9]*\)$/\1/p' <<<"$out")
[ -n "$port" ] || zt_fail "no answer from 203.0.113.53 through the exit's address: $out"
zt_expect_eq "$out" "203.0.113.53:53 from 203.0.113.1:$port
198.51.100.53:53 from 203.0.113.1:$port
203.0.113.53:53 from 203.0.113.1:$port
203.0.113.54:7777 third
203.0.113.53:53 4096
203.0.113.53:53 got-empty
203.0.113.53:53 after-zero" \
  "one host socket per endpoint; third host reaches the client as itself; 4096-byte cut; empty datagrams out, not back"
zt_check "one session for the endpoint" \
  test "$(grep -c 'UDP session created 0xc9259b0a:40000\.' "$harness_log")" = 1
sizes=$(sed -n 's/.*harness \[DEBUG\] out \([0-9]*\) bytes.*/\1/p' "$harness_log")
zt_check "no packet to the client exceeds the MTU" test "$(sort -n <<<"$sizes" | tail -n1)" -le 1000
zt_check "the 4096-byte reply leaves in full-size fragments" test "$(grep -c '^996$' <<<"$sizes")" -ge 4

# ---- refused destinations ---------------------------------------------------
snmp_out() { zt_ns_exec exit awk '/^Udp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) c[$i] = i; else print $c["OutDatagrams"] }' /proc/net/snmp; }
sent_before=$(snmp_out)
out=$(client refused) || zt_fail "client refused: $out"
grep -qE '^203\.0\.113\.53:53 from 203\.0\.113\.1:[0-9]+$' <<<"$out" ||
  zt_fail "injected datagram to a public host not relayed: $out"
sleep 1
sent_after=$(snmp_out)
zt_expect_eq "$((sent_after - sent_before))" 1 \
  "of the refused destinations nothing leaves the exit node (only the public one)"
zt_check "no refused datagram reached a listener" test ! -s "$leaks"
zt_check "no session for an endpoint that only tried refused destinations" \
  eval "! grep -q 'UDP session created 0xc9259b0a:40001\.' '$harness_log'"
zt_check "refusals are silent" eval "! grep -q 'VELEC_000\\(48\\|54\\)' '$harness_log'"

# ---- malformed packets ------------------------------------------------------
out=$(client malformed) || zt_fail "client malformed: $out"
sleep 0.5
zt_check "harness survives malformed packets" kill -0 "$harness_pid"
zt_check "no session from malformed packets" \
  eval "! grep -q 'UDP session created 0xc9259b0a:40003\.' '$harness_log'"

# ---- per-client cap ---------------------------------------------------------
out=$(client cap) || zt_fail "client cap: $out"
zt_expect_eq "$out" "answered 101 last False
again timeout
old 198.51.100.53:53" \
  "101 sessions of one client address answered, the 102nd throttled (again), old sessions still served"
zt_check "throttling is logged" \
  grep -qE 'udp_proxy \[WARN\] +VELEC_00177: Creating UDP session from 0xca259b0a throttled\.' "$harness_log"
zt_check "101 sessions of 10.155.37.202" \
  test "$(grep -c 'UDP session created 0xca259b0a:' "$harness_log")" = 101

# ---- access log ---------------------------------------------------------------
sessions=$(grep -c 'UDP session created' "$harness_log")
zt_check "sessions: 40000, 40002, 101 of the second address (and 40004 if the stack passed it)" \
  test "$sessions" -ge 103 -a "$sessions" -le 104
alog_lines() { cat "$(zt_ns_path exit "$workdir")"/velzark_access_log-*.txt 2>/dev/null | grep -c . || true; }
alog_has() { test "$(alog_lines)" = "$1"; }
zt_wait_for 5 alog_has "$sessions" ||
  zt_fail "access log has $(alog_lines) lines, want one per session ($sessions)"
alog=$(cat "$(zt_ns_path exit "$workdir")"/velzark_access_log-*.txt)
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT'
zt_check "every line: time, UDP, origin, client endpoint, 0.0.0.0:0" \
  test -z "$(grep -vE "^$stamp UDP 192\.0\.2\.1 10\.155\.37\.20[12]:[0-9]+ -> 0\.0\.0\.0:0\$" <<<"$alog" || true)"
zt_check "one line for the first endpoint" \
  test "$(grep -cE "^$stamp UDP 192\.0\.2\.1 10\.155\.37\.201:40000 -> 0\.0\.0\.0:0\$" <<<"$alog")" = 1
zt_check "no line for refused destinations" eval "! grep -q ':40001 ' <<<\"\$alog\""

# ---- teardown -----------------------------------------------------------------
kill -TERM "$harness_pid"
rc=0
wait "$harness_pid" || rc=$?
harness_pid=
zt_expect_eq "$rc" 0 "harness exits cleanly"
zt_check "every session destroyed at teardown" \
  test "$(grep -c 'UDP session destroyed' "$harness_log")" = "$sessions"

zt_pass
