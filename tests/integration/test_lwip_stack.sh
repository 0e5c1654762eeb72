#!/usr/bin/env bash
# The stack glue behind a TUN device (tools/zark_tun_harness): the kernel of
# a test namespace plays the peer's device, with the tunnel address
# 10.155.37.201 and every route through the device. Checks that the stack
# answers ICMP echo for any address itself (TTL 255, the asked address as
# source, large echoes reassembled and sent back in fragments of at most the
# 1000-byte MTU), that every packet goes to the client's tunnel address as
# next hop, that a TCP connection to any address completes its handshake and
# is reset when no proxy takes it, and, with the harness's echo services,
# that TCP connections and UDP datagrams keep their real destination.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

harness=$ZT_BUILD/bin/zark_tun_harness
[ -x "$harness" ] || zt_fail "no harness at $harness"
command -v python3 >/dev/null || zt_fail "python3 missing"
client_ip=10.155.37.201
# 10.155.37.201 in network byte order, printed with %#x on this host.
client_hop=$(printf '%#x' $(((201 << 24) | (37 << 16) | (155 << 8) | 10)))

zt_ns_create dev
harness_pid=
harness_log=

# harness_up [-e]: starts the harness on the TUN device zt0 and routes
# everything of the namespace through it.
harness_up() {
  harness_log=$ZT_TMP/harness-$#.log
  zt_ns_spawn dev "$harness_log" "$harness" -i zt0 -t 120 -v -v "$@"
  harness_pid=$ZT_PID
  zt_wait_for 10 grep -q '^ready$' "$harness_log" || {
    cat "$harness_log" >&2
    zt_fail "harness did not come up"
  }
  zt_ns_exec dev ip addr add "$client_ip/16" dev zt0 || zt_fail "ip addr add"
  zt_ns_exec dev ip link set zt0 mtu 1000 up || zt_fail "ip link set zt0 up"
  zt_ns_exec dev ip route add default dev zt0 || zt_fail "ip route add"
}

# harness_down: SIGTERM; the harness tears the glue down and exits 0.
harness_down() {
  kill -TERM "$harness_pid"
  local rc=0
  wait "$harness_pid" || rc=$?
  zt_expect_eq "$rc" 0 "harness exits cleanly on SIGTERM"
  harness_pid=
}
ZT_CLEANUP+=('[ -z "$harness_pid" ] || kill -KILL "$harness_pid" 2>/dev/null')

# ---- no proxies: ICMP and a refused TCP connection --------------------------
harness_up

out=$(zt_ns_exec dev ping -n -c 2 -W 2 10.155.0.2) || zt_fail "no echo reply from 10.155.0.2: $out"
zt_check "stack address answers with TTL 255" \
  test "$(grep -c 'from 10.155.0.2: icmp_seq=[0-9]* ttl=255' <<<"$out")" = 2

out=$(zt_ns_exec dev ping -n -c 2 -W 2 203.0.113.5) || zt_fail "no echo reply from 203.0.113.5: $out"
zt_check "any address answers for itself with TTL 255" \
  test "$(grep -c 'from 203.0.113.5: icmp_seq=[0-9]* ttl=255' <<<"$out")" = 2

out=$(zt_ns_exec dev ping -n -c 1 -W 2 -s 3000 198.51.100.7) || zt_fail "no large echo reply: $out"
zt_check "3000-byte echo is reassembled and answered" \
  grep -q '^3008 bytes from 198.51.100.7: icmp_seq=1 ttl=255' <<<"$out"

sizes=$(sed -n 's/.*harness \[DEBUG\] out \([0-9]*\) bytes.*/\1/p' "$harness_log")
zt_check "the large reply leaves in fragments" grep -qx 996 <<<"$sizes"
zt_check "no packet exceeds the MTU" test "$(sort -n <<<"$sizes" | tail -n1)" -le 1000
zt_check "every packet goes to the client's tunnel address" \
  test -z "$(grep ' out ' "$harness_log" | grep -v "next hop $client_hop\$" || true)"

# The reset follows the client's ACK at once, so the client may see it in
# connect() already; a RST in place of a SYN-ACK would read "refused".
cat >"$ZT_TMP/tcp_reset.py" <<'EOF'
import socket
try:
    s = socket.create_connection(("203.0.113.5", 443), timeout=3)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    print("eof" if s.recv(100) == b"" else "data")
except ConnectionResetError:
    print("reset")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print("error", e)
EOF
out=$(zt_ns_exec dev python3 "$ZT_TMP/tcp_reset.py") || zt_fail "TCP without proxy: $out"
zt_expect_eq "$out" reset "without a proxy a TCP connection to any address is reset after its handshake"
harness_down

# ---- echo services: TCP and UDP keep their real destination -----------------
harness_up -e

cat >"$ZT_TMP/echo.py" <<'EOF'
import socket, sys
def tcp(host, port, size):
    s = socket.create_connection((host, port), timeout=3)
    f = s.makefile("rb")
    print(f.readline().decode().strip())
    payload = bytes(i % 251 for i in range(size))
    s.sendall(payload)
    got = b""
    while len(got) < size:
        chunk = f.read1(65536)
        if not chunk:
            break
        got += chunk
    print("echoed", len(got), got == payload)
    s.close()
def udp(host, port, size):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    payload = bytes(i % 241 for i in range(size))
    u.sendto(payload, (host, port))
    data, sender = u.recvfrom(65536)
    print("udp", sender[0], sender[1], len(data), data == payload)
    u.close()
tcp("203.0.113.5", 443, 20000)
tcp("192.0.2.80", 8080, 10)
udp("198.51.100.53", 53, 100)
udp("203.0.113.9", 5353, 4000)
EOF
out=$(zt_ns_exec dev python3 "$ZT_TMP/echo.py") || zt_fail "echo services: $out"
zt_expect_eq "$out" "hello from 203.0.113.5:443
echoed 20000 True
hello from 192.0.2.80:8080
echoed 10 True
udp 198.51.100.53 53 100 True
udp 203.0.113.9 5353 4000 True" \
  "connections and datagrams reach the stack with their real destination, replies carry it as source"
harness_down

zt_pass
