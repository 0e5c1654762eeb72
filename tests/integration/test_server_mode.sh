#!/usr/bin/env bash
# The daemon as an exit node, end to end, between network namespaces joined
# by a router namespace ("public" TEST-NET addresses):
#   sig  203.0.113.10   the reference signalling server, under the daemon's
#                       built-in host name, over TLS verified against a test CA
#   web  203.0.113.30   a 'public' host: UDP echo on port 7, TCP greeter and
#                       echo on port 8080, both naming the address they see
#   exit 192.0.2.10     the daemon as built, started in server mode, in its own
#                       network and mount namespace with its own install root
#   cli  198.51.100.20  tools/zark_tunnel_client: a client of the exit node
#                       whose TUN device carries the namespace's packets to
#                       203.0.113.30 through the exit node
# Checks: server_running and server_listening in the status file, the route
# pinned for the signalling server through the default gateway, the client
# listed (its origin in the access log), UDP and TCP relayed with the exit
# node's address as their source, a packet with a forged source dropped,
# listening again after the connection, a client start that stops the
# manager during its long poll within about a second and without an error
# line before client mode starts, and a server start that stops the client
# and listens again.
# Usage: test_server_mode.sh BUILD_DIR
# Not pipefail: the access-log checks pipe cat into grep -q.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"

client_bin=$ZT_BUILD/bin/zark_tunnel_client
server_bin=$ZT_BUILD/bin/velzark_signal
[ -x "$client_bin" ] || zt_fail "$client_bin is not built"
[ -x "$server_bin" ] || zt_fail "$server_bin is not built"
[ -x "$ZT_CTL" ] || zt_fail "$ZT_CTL is not built"
for tool in openssl python3 timeout; do
  command -v "$tool" >/dev/null || zt_fail "$tool is missing"
done
[ -x /sbin/route ] || [ -x /usr/sbin/route ] || zt_fail "the route program is missing"

# The daemon talks to its built-in signalling server; that name is pointed
# at the test server inside the peers' namespaces only.
zt_signal_server_name
signal_host=$ZT_SIGNAL_HOST
signal_port=$ZT_SIGNAL_PORT

sig_ip=203.0.113.10
web_ip=203.0.113.30
exit_ip=192.0.2.10
exit_gw=192.0.2.1
cli_ip=198.51.100.20
tunnel_ip=10.155.7.9
forged_ip=10.155.3.4

# --- namespaces: the peers on links of their own, the servers on a bridge,
# --- all joined by a router ("hub"); a test CA trusted by the peers only
# --- (through the environment they inherit) and the server's certificate ----
zt_peer_world "velzark server mode test CA" sig web

# --- the signalling server and the 'public' host ------------------------------
zt_ns_spawn sig "$ZT_TMP/signal.log" "$server_bin" --listen "$sig_ip:$signal_port" \
  --cert "$ZT_TMP/server.pem" --key "$ZT_TMP/server.key" --country DE --poll-limit 120

cat >"$ZT_TMP/web.py" <<'EOF'
# UDP echo on 7 and a TCP greeter with echo on 8080; both name the address
# they see the sender at.
import socket, sys, threading
addr = sys.argv[1]

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 7))
    while True:
        data, peer = s.recvfrom(4096)
        s.sendto(b"from %s " % peer[0].encode() + data, peer)

def serve(c, peer):
    with c:
        c.sendall(b"hello %s\n" % peer[0].encode())
        while True:
            data = c.recv(4096)
            if not data:
                return
            c.sendall(data)

def tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 8080))
    s.listen(16)
    while True:
        c, peer = s.accept()
        threading.Thread(target=serve, args=(c, peer), daemon=True).start()

threading.Thread(target=udp, daemon=True).start()
print("web ready", flush=True)
tcp()
EOF
zt_ns_spawn web "$ZT_TMP/web.log" python3 "$ZT_TMP/web.py" "$web_ip"

dump_logs() {
  local f
  for f in signal web client; do
    [ -f "$ZT_TMP/$f.log" ] || continue
    echo "--- $f.log ---" >&2
    tail -n 60 "$ZT_TMP/$f.log" >&2
  done
  echo "--- daemon log ---" >&2
  tail -n 120 "$(zt_var exit)/velzark_stdout.txt" >&2 2>/dev/null || true
}
ZT_CLEANUP+=('[ "$rc" -eq 0 ] || dump_logs')

zt_wait_for 20 grep -q "Listening on $sig_ip:$signal_port" "$ZT_TMP/signal.log" ||
  zt_fail "signalling server did not come up"
zt_wait_for 20 grep -q "web ready" "$ZT_TMP/web.log" || zt_fail "web host did not come up"

var=$(zt_var exit)
# status_is MEMBER VALUE: one member of the daemon's status file.
status_is() { grep -q "^    \"$1\": $2,\?\$" "$var/velzark_status.json" 2>/dev/null; }
# listening_count: how often the exit node has started a long poll so far.
listening_count() { grep -c "Exit node $exit_ip listening in DE" "$ZT_TMP/signal.log" || true; }
listening_at_least() { [ "$(listening_count)" -ge "$1" ]; }

# --- the daemon starts in server mode ---------------------------------------
zt_daemon_start exit -r
daemon_pid=$ZT_PID
zt_check "status shows server_running" zt_wait_for 10 status_is server_running true
zt_check "status shows server_listening" zt_wait_for 10 status_is server_listening true
zt_check "status shows no client" status_is client_running false
zt_check "the exit node listens at the signalling server" \
  zt_wait_for 20 listening_at_least 1
zt_wait_log exit "$(zt_log_line zark "[INFO] " 'Starting the server mode\.')"

# The signalling server's address is pinned through the default gateway.
pinned() {
  ip -n "${ZT_NETNS[exit]}" route show "$sig_ip/32" | grep -q "^$sig_ip via $exit_gw dev eth0"
}
zt_check "host route of the signalling server through the default gateway" zt_wait_for 10 pinned

# --- a client connects through it --------------------------------------------
zt_ns_spawn cli "$ZT_TMP/client.log" timeout -k 5 200 "$client_bin" --tun zt0 \
  --local-ip "$tunnel_ip" --country DE --timeout 180
client_pid=$ZT_PID
ZT_CLEANUP+=('kill -TERM "$client_pid" 2>/dev/null')
zt_wait_for 10 grep -q '^tun zt0$' "$ZT_TMP/client.log" || zt_fail "client has no TUN device"
zt_wait_for 90 grep -q '^connected$' "$ZT_TMP/client.log" || zt_fail "client did not connect"
zt_client_tun_up "$tunnel_ip" "$web_ip"

zt_wait_log exit "$(zt_log_line peer_server "[INFO] " \
  "Client $tunnel_ip \\(origin $cli_ip\\) assigned\\.")" 5
zt_wait_log exit "Selected local candidate: " 5
# The manager goes back to listening after its one-second pause.
zt_check "the exit node listens again after the connection" \
  zt_wait_for 20 listening_at_least 2

cat >"$ZT_TMP/cli.py" <<'EOF'
# udp | tcp | forged SOURCE: traffic to the web host through the tunnel.
import socket, struct, sys, time
web = sys.argv[2]

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    for attempt in range(10):
        s.sendto(b"ping %d" % attempt, (web, 7))
        try:
            data, peer = s.recvfrom(4096)
        except socket.timeout:
            continue
        print("%s:%d %s" % (peer[0], peer[1], data.decode()))
        return 0
    return 1

def tcp():
    for attempt in range(10):
        try:
            c = socket.create_connection((web, 8080), timeout=3)
        except OSError:
            time.sleep(0.5)
            continue
        with c:
            f = c.makefile("rb")
            greeting = f.readline().decode().strip()
            payload = bytes(range(256)) * 64  # 16 KiB: many segments each way
            c.sendall(payload)
            back = f.read(len(payload))
            print("%s echo=%s" % (greeting, "ok" if back == payload else "bad"))
            return 0
    return 1

def checksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff

def forged(src):
    # One UDP datagram whose IPv4 source is not the tunnel address.
    payload = b"forged"
    udp = struct.pack("!HHHH", 40000, 7, 8 + len(payload), 0) + payload
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                      socket.inet_aton(src), socket.inet_aton(web))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.sendto(hdr + udp, (web, 0))
    return 0

sys.exit({"udp": udp, "tcp": tcp}[sys.argv[1]]() if sys.argv[1] != "forged" else forged(sys.argv[3]))
EOF

# --- UDP and TCP relayed by the exit node ------------------------------------
out=$(zt_ns_exec cli python3 "$ZT_TMP/cli.py" udp "$web_ip") || zt_fail "no UDP echo: $out"
zt_check "UDP echo comes back from the web host, which saw the exit node" \
  grep -qE "^${web_ip//./\\.}:7 from ${exit_ip//./\\.} ping [0-9]+\$" <<<"$out"

out=$(zt_ns_exec cli python3 "$ZT_TMP/cli.py" tcp "$web_ip") || zt_fail "no TCP connection: $out"
zt_expect_eq "$out" "hello $exit_ip echo=ok" "TCP relayed both ways, the web host saw the exit node"

# Both sessions are logged under the client's origin address.
access_has() { cat "$var"/velzark_access_log-*.txt 2>/dev/null | grep -qE "$1"; }
zt_check "access log: the TCP session under the client's origin" zt_wait_for 20 access_has \
  " TCP $cli_ip ${tunnel_ip//./\\.}:[0-9]+ -> ${web_ip//./\\.}:8080\$"
zt_check "access log: the UDP session under the client's origin" zt_wait_for 20 access_has \
  " UDP $cli_ip ${tunnel_ip//./\\.}:[0-9]+ -> 0\\.0\\.0\\.0:0\$"

# A packet whose source is another tunnel address never enters the stack.
zt_ns_exec cli python3 "$ZT_TMP/cli.py" forged "$web_ip" "$forged_ip" ||
  zt_fail "could not send the forged packet"
zt_wait_log exit "$(zt_log_line peer_server "[WARN] " \
  "VELEC_00272: Dropping a packet of 34 bytes that does not come from the client's tunnel address ${tunnel_ip//./\\.}\\.")" 10
zt_check "the forged packet made no session" \
  bash -c "! cat '$var'/velzark_access_log-*.txt | grep -q ' $forged_ip:'"

# --- a client start stops the manager during its long poll --------------------
# The daemon then looks for an exit node in DE; it is the only one there, so
# client mode stays unconnected until the server start below.
zt_ctl exit 1 "client_start DE" || zt_fail "zark_ctl client_start"
zt_wait_log exit "$(zt_log_line zark "[INFO] " 'Stopping the server mode\.')" 5
zt_check "server_listening false within about a second" zt_wait_for 3 status_is server_listening false
zt_check "server_running false" zt_wait_for 3 status_is server_running false
zt_wait_log exit "$(zt_log_line peer_server_manager "[INFO] " 'Stopping peer server manager\.')" 5
zt_wait_log exit "$(zt_log_line zark "[INFO] " 'Starting the client mode\.')" 5
zt_check "status shows client_running" zt_wait_for 3 status_is client_running true
# The stop waits for the manager's worker, so whatever stopping the long poll
# logs comes before the client mode starts (which may log errors of its own).
errors_while_stopping() {
  awk '/ Stopping the server mode\.$/ { n = 0; on = 1 }
       on && /\[ERROR\]/ { n++ }
       / Starting the client mode\.$/ { on = 0 }
       END { print n + 0 }' "$var/velzark_stdout.txt"
}
zt_expect_eq "$(errors_while_stopping)" 0 "stopping during the long poll logged no error"
zt_check "the signalling server saw the long poll end" \
  zt_wait_for 10 grep -q "Exit node $exit_ip stopped listening" "$ZT_TMP/signal.log"
# The client's server is gone with the manager: nothing is relayed any more.
zt_check "no relay once server mode stopped" \
  bash -c "! timeout 30 nsenter --target ${ZT_HOLDER[cli]} --mount --net python3 '$ZT_TMP/cli.py' udp '$web_ip' >/dev/null"

# --- and a server start stops the client and listens again ------------------------
count=$(listening_count)
zt_ctl exit 1 server_start || zt_fail "zark_ctl server_start"
zt_wait_log exit "$(zt_log_line zark "[INFO] " 'Stopping the client mode\.')" 5
zt_check "status shows client_running false" zt_wait_for 5 status_is client_running false
zt_check "status shows server_running again" zt_wait_for 5 status_is server_running true
zt_check "status shows server_listening again" zt_wait_for 5 status_is server_listening true
zt_check "the exit node listens again" zt_wait_for 20 listening_at_least $((count + 1))

zt_check "daemon still runs" kill -0 "$daemon_pid"
zt_check "no assertion report" bash -c "! grep -q 'assert fail' '$var/velzark_stdout.txt'"
zt_pass
