#!/usr/bin/env bash
# The exit node's TCP proxy end to end (tools/zark_tun_harness -p). Three
# namespaces:
#   dev     the client's device: the kernel's own TCP stack with the tunnel
#           address 10.155.37.201 and every route through the TUN device;
#   exit    the harness (stack glue and TCP proxy), whose host sockets leave
#           through a veth link with the address 203.0.113.1;
#   public  the Internet: 203.0.113.10 on the link, and every address of
#           198.51.100.0/24 and 192.0.2.0/24 answered locally, with small
#           servers on them.
# Checks: connections to any public address and port reach exactly that
# endpoint; HTTP downloads and uploads of several MiB arrive intact; the
# remote closing first and the client closing first end in orderly FINs
# with no data lost in the direction still open; the remote learns at once
# that a client's connection ended (reset or FIN), so a server that serves
# one connection at a time answers the next client; a destination that refuses
# gives the client a FIN after its handshake; private, loopback,
# "this network", reserved and own-address destinations are reset (multicast
# and broadcast SYNs are not even answered) without a session or an
# access-log line; malformed packets do no harm; the access log holds one
# line per session in its format; and a closed session is held until its
# last remote data is older than the release period, then released. The
# harness shortens that period (60 s in the daemon) and the access-log flush
# (10 s) to 5 s and 1 s, so the test need not wait them out.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

harness=$ZT_BUILD/bin/zark_tun_harness
[ -x "$harness" ] || zt_fail "no harness at $harness"
for tool in python3 curl sha256sum; do
  command -v "$tool" >/dev/null || zt_fail "$tool missing"
done
client_ip=10.155.37.201
exit_ip=203.0.113.1
public_ip=203.0.113.10

zt_ns_create dev
zt_ns_create exit
zt_ns_create public

# ---- the 'Internet' ---------------------------------------------------------
zt_ns_exec exit ip link add ex0 type veth peer name pub0 netns "${ZT_HOLDER[public]}"
zt_ns_exec exit ip addr add "$exit_ip/24" dev ex0
zt_ns_exec exit ip link set ex0 up
zt_ns_exec exit ip route add default via "$public_ip"
zt_ns_exec public ip addr add "$public_ip/24" dev pub0
zt_ns_exec public ip link set pub0 up
zt_ns_exec public ip route add local 198.51.100.0/24 dev lo
zt_ns_exec public ip route add local 192.0.2.0/24 dev lo

work=$ZT_TMP/work
mkdir -p "$work/exit"
cp "$(dirname "$0")/zt_packets.py" "$work/"
head -c $((8 << 20)) /dev/urandom >"$work/blob"
head -c $((6 << 20)) /dev/urandom >"$work/upload"
head -c 200000 /dev/urandom >"$work/tail"

cat >"$work/servers.py" <<'EOF'
# Servers of the 'public' namespace; each records what it saw in WORK.
import hashlib, http.server, os, socket, socketserver, sys, threading
work = sys.argv[1]

def record(name, text):
    tmp = os.path.join(work, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(work, name))

def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(16)
    return s

def serve(port, handler):
    s = listener(port)
    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=handler, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()

def info(c):
    # Which endpoint the connection reached, and from where.
    here, peer = c.getsockname(), c.getpeername()
    c.sendall(f"you reached {here[0]}:{here[1]} from {peer[0]}\n".encode())
    c.close()

def remote_first(c):
    # Closes its sending side first, then records what still comes.
    c.sendall(b"bye\n")
    c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        d = c.recv(65536)
        if not d:
            break
        got += d
        record("remote_first.got", got.decode(errors="replace"))
    record("remote_first.got", got.decode(errors="replace") + "|EOF")
    c.close()

def client_first(c):
    # Records the count and checksum of everything received, then EOF.
    h, n = hashlib.sha256(), 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        h.update(d)
        n += len(d)
        record("client_first.got", f"{n} {h.hexdigest()}")
    record("client_first.got", f"{n} {h.hexdigest()} EOF")
    c.close()

def one_at_a_time(port):
    # Echoes one connection at a time, as sockperf's server does: the next
    # client is answered only once the previous connection has ended.
    s = listener(port)
    def loop():
        while True:
            c, _ = s.accept()
            try:
                while True:
                    d = c.recv(65536)
                    if not d:
                        break
                    c.sendall(d)
            except OSError:
                pass
            c.close()
    threading.Thread(target=loop, daemon=True).start()

class Http(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        with open(os.path.join(work, "blob"), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        h = hashlib.sha256()
        while left > 0:
            d = self.rfile.read(min(left, 65536))
            if not d:
                break
            h.update(d)
            left -= len(d)
        body = (h.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

class HttpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

serve(8443, info)
serve(9001, remote_first)
serve(9002, client_first)
one_at_a_time(9003)
httpd = HttpServer(("0.0.0.0", 80), Http)
open(os.path.join(work, "servers.ready"), "w").close()
httpd.serve_forever()
EOF
zt_ns_spawn public "$ZT_TMP/servers.log" python3 "$work/servers.py" "$work"
zt_wait_for 10 test -e "$work/servers.ready" || {
  cat "$ZT_TMP/servers.log" >&2
  zt_fail "public servers did not come up"
}

# ---- the harness in 'exit', its TUN device moved to 'dev' --------------------
harness_log=$ZT_TMP/harness.log
release_s=5
zt_harness_start exit "$harness_log" "$work/exit" -p -r "$release_s" -f 1 -t 250
zt_harness_tun_to exit dev "$client_ip"

created() { grep -c 'TCP session 0x[0-9a-f]* created' "$harness_log" || true; }
closed() { grep -c 'TCP session 0x[0-9a-f]* closed' "$harness_log" || true; }
# For zt_wait_for, which runs its command again each time: counts must be
# taken inside it.
closed_at_least() { test "$(closed)" -ge "$1"; }

# ---- any public endpoint, reached exactly ------------------------------------
cat >"$work/info.py" <<'EOF'
import socket, sys
for host, port in [("198.51.100.20", 8443), ("192.0.2.33", 8443), ("203.0.113.10", 8443)]:
    s = socket.create_connection((host, port), timeout=5)
    peer = s.getpeername()
    line = s.makefile("rb").readline().decode().strip()
    print(f"{peer[0]}:{peer[1]} {line}")
    s.close()
EOF
out=$(zt_ns_exec dev python3 "$work/info.py") || zt_fail "info connections: $out"
zt_expect_eq "$out" "198.51.100.20:8443 you reached 198.51.100.20:8443 from $exit_ip
192.0.2.33:8443 you reached 192.0.2.33:8443 from $exit_ip
203.0.113.10:8443 you reached 203.0.113.10:8443 from $exit_ip" \
  "each connection reaches exactly its address and port, from the exit node's address"

# ---- several MiB both ways over HTTP -----------------------------------------
zt_ns_exec dev curl -sS --max-time 60 -o "$work/download" "http://$public_ip/blob" ||
  zt_fail "download failed"
zt_expect_eq "$(sha256sum <"$work/download")" "$(sha256sum <"$work/blob")" \
  "an 8 MiB download arrives intact"
got=$(zt_ns_exec dev curl -sS --max-time 60 -H 'Expect:' -T "$work/upload" "http://$public_ip/upload") ||
  zt_fail "upload failed"
zt_expect_eq "$got" "$(sha256sum <"$work/upload" | cut -d' ' -f1)" "a 6 MiB upload arrives intact"

# ---- close orders -----------------------------------------------------------
cat >"$work/close_orders.py" <<'EOF'
import socket, sys, time
work = sys.argv[1]
# The remote closes first: its data, then EOF; our data still goes through.
s = socket.create_connection(("203.0.113.10", 9001), timeout=5)
got = b""
while True:
    d = s.recv(100)
    if not d:
        break
    got += d
print("remote-first received", got)
s.sendall(b"after-eof\n")
time.sleep(0.5)
s.close()
# The client closes first: everything it sent arrives, then the stack's FIN.
s = socket.create_connection(("203.0.113.10", 9002), timeout=5)
s.sendall(open(work + "/tail", "rb").read())
s.shutdown(socket.SHUT_WR)
try:
    print("client-first end", "eof" if s.recv(100) == b"" else "data")
except ConnectionResetError:
    print("client-first end reset")
s.close()
EOF
out=$(zt_ns_exec dev python3 "$work/close_orders.py" "$work") || zt_fail "close orders: $out"
zt_expect_eq "$out" "remote-first received b'bye\\n'
client-first end eof" "both close orders end with a FIN to the client"
zt_check "after the remote's EOF the client's data still reaches it" \
  zt_wait_for 5 grep -qx 'after-eof' "$work/remote_first.got"
tail_sum="200000 $(sha256sum <"$work/tail" | cut -d' ' -f1)"
zt_check "the client's data before its FIN reaches the remote intact, then its EOF" \
  zt_wait_for 5 grep -q "^$tail_sum EOF\$" "$work/client_first.got"
zt_check "the remote that closed first sees the client's close too" \
  zt_wait_for 5 grep -qx '|EOF' "$work/remote_first.got"

# ---- a server that serves one connection at a time ----------------------------
# It answers the next client only once it has seen the previous connection
# end, whether the client ended it with a reset or a FIN.
cat >"$work/one_at_a_time.py" <<'EOF'
import socket, struct
for end in ["reset", "fin", "fin"]:
    s = socket.create_connection(("203.0.113.10", 9003), timeout=3)
    try:
        s.sendall(b"ping")
        print(end, "answered" if s.recv(100) == b"ping" else "wrong")
    except socket.timeout:
        print(end, "no answer")
    if end == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
EOF
out=$(zt_ns_exec dev python3 "$work/one_at_a_time.py") || zt_fail "one at a time: $out"
zt_expect_eq "$out" "reset answered
fin answered
fin answered" "the remote learns at once that a client's connection ended"

# ---- a destination that refuses ---------------------------------------------
cat >"$work/refused.py" <<'EOF'
import socket
s = socket.create_connection(("203.0.113.10", 9999), timeout=5)
try:
    print("eof" if s.recv(100) == b"" else "data")
except ConnectionResetError:
    print("reset")
EOF
out=$(zt_ns_exec dev python3 "$work/refused.py") || zt_fail "refused destination: $out"
zt_expect_eq "$out" eof "a refusing destination gives the client a FIN after its handshake"
sessions=$(created)
zt_expect_eq "$sessions" 11 "one session per relayed connection"

# ---- refused destinations -----------------------------------------------------
cat >"$work/filtered.py" <<'EOF'
import socket
for host in ["10.1.2.3", "172.16.5.5", "192.168.1.1", "169.254.169.254", "203.0.113.1"]:
    try:
        s = socket.create_connection((host, 80), timeout=3)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        print(host, "eof" if s.recv(100) == b"" else "data")
    except ConnectionResetError:
        print(host, "reset")
    except ConnectionRefusedError:
        print(host, "refused")
    except OSError as e:
        print(host, "error", e)
EOF
out=$(zt_ns_exec dev python3 "$work/filtered.py") || zt_fail "filtered: $out"
zt_expect_eq "$out" "10.1.2.3 reset
172.16.5.5 reset
192.168.1.1 reset
169.254.169.254 reset
203.0.113.1 reset" "private, link-local and the exit node's own addresses are reset"

# Destinations a kernel will not send to from a socket go in by hand, from a
# source address the client device does not own (so it leaves the replies
# alone); malformed packets go in too.
cat >"$work/raw.py" <<'EOF'
import socket, struct, time
ETH_P_IP, PACKET_OUTGOING = 0x0800, 4
SRC = "10.155.99.99"
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
s.bind(("zt0", ETH_P_IP))
s.settimeout(0.1)

from zt_packets import csum

def segment(dst, sport, dport, seq, ack, flags):
    src_b, dst_b = socket.inet_aton(SRC), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = src_b + dst_b + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", csum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0, src_b, dst_b)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return ip + tcp

def replies(dst, sport, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            data, addr = s.recvfrom(65535)
        except socket.timeout:
            continue
        if addr[2] == PACKET_OUTGOING or len(data) < 40 or data[9] != 6:
            continue
        if socket.inet_ntoa(data[12:16]) != dst or socket.inet_ntoa(data[16:20]) != SRC:
            continue
        ihl = (data[0] & 15) * 4
        sp, dp, seq, ack, _, flags = struct.unpack("!HHIIBB", data[ihl:ihl + 14])
        if dp == sport:
            yield seq, flags

def probe(dst, sport):
    s.sendto(segment(dst, sport, 80, 1000, 0, 0x02), ("zt0", ETH_P_IP))
    for seq, flags in replies(dst, sport, 2):
        if flags & 0x12 == 0x12:
            s.sendto(segment(dst, sport, 80, 1001, seq + 1, 0x10), ("zt0", ETH_P_IP))
            for _, f in replies(dst, sport, 2):
                if f & 0x04:
                    return "reset"
            return "open"
        if flags & 0x04:
            return "refused"
    return "silent"

# Malformed: garbage, a truncated header, a length beyond the packet, a TCP
# header cut short.
junk = [b"\xff" * 7, b"\x45" + b"\0" * 10, segment("203.0.113.10", 1, 80, 0, 0, 2)[:30],
        bytes([0x45, 0, 0xff, 0xff]) + b"\0" * 36, bytes([0x4f]) + b"\0" * 59]
for j in junk:
    s.sendto(j, ("zt0", ETH_P_IP))
for i, dst in enumerate(["127.0.0.1", "0.1.2.3", "240.0.0.1", "224.0.0.1", "255.255.255.255"]):
    print(dst, probe(dst, 30000 + i))
EOF
out=$(zt_ns_exec dev python3 "$work/raw.py") || zt_fail "raw probes: $out"
zt_expect_eq "$out" "127.0.0.1 reset
0.1.2.3 reset
240.0.0.1 reset
224.0.0.1 silent
255.255.255.255 silent" \
  "loopback, 'this network' and reserved destinations are reset; multicast and broadcast get no answer"
zt_check "the harness survives malformed packets" kill -0 "$ZT_HARNESS_PID"
zt_expect_eq "$(created)" "$sessions" "refused destinations make no session"

# ---- the access log ---------------------------------------------------------
# Flushed every second here (-f 1) into the day's file in the harness's
# working directory.
log_lines() { cat "$work"/exit/velzark_access_log-*.txt 2>/dev/null | wc -l; }
log_lines_at_least() { test "$(log_lines)" -ge "$1"; }
zt_wait_for 5 log_lines_at_least 11 || {
  ls -l "$work/exit" >&2
  cat "$work"/exit/velzark_access_log-*.txt >&2 || true
  grep -v DEBUG "$harness_log" | tail -n 20 >&2
  zt_fail "the access log is flushed"
}
zt_log "ok: the access log is flushed"
sleep 2 # more flushes: nothing else may come
zt_expect_eq "$(log_lines)" 11 "one access-log line per session, none for refused destinations"
re="^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT TCP 192\.0\.2\.1 10\.155\.37\.201:[0-9]+ -> [0-9.]+:[0-9]+\$"
bad=$(cat "$work"/exit/velzark_access_log-*.txt | grep -Ev "$re" || true)
zt_expect_eq "$bad" "" "every line has the access-log format"
dests=$(cat "$work"/exit/velzark_access_log-*.txt | sed 's/.* -> //' | sort | tr '\n' ' ')
zt_expect_eq "$dests" "192.0.2.33:8443 198.51.100.20:8443 203.0.113.10:80 203.0.113.10:80 203.0.113.10:8443 203.0.113.10:9001 203.0.113.10:9002 203.0.113.10:9003 203.0.113.10:9003 203.0.113.10:9003 203.0.113.10:9999 " \
  "the lines name the real destinations"

# ---- release ---------------------------------------------------------------
# One more session, whose last remote data comes at a known time: its server
# sends a line and closes, and the client closes at once. It is held for the
# release period after that data, not less, then released; so is every other.
late_ip=198.51.100.99
late_hex=$(printf '%#x' $((99 << 24 | 100 << 16 | 51 << 8 | 198))) # as the log prints it
late_closed() { grep -q "TCP session 0x[0-9a-f]* closed (.* -> $late_hex:8443)" "$harness_log"; }
late_held() { ! late_closed; }
started=$(zt_now)
out=$(zt_ns_exec dev python3 -c "import socket
s = socket.create_connection(('$late_ip', 8443), timeout=5)
print(s.makefile('rb').readline().decode().strip())") || zt_fail "late session: $out"
zt_expect_eq "$out" "you reached $late_ip:8443 from $exit_ip" "one more session"
sleep "$(awk -v s="$(zt_since "$started")" -v r="$release_s" 'BEGIN { d = r - 1 - s; print (d > 0 ? d : 0) }')"
zt_check "a closed session is still held a second before its release period ends" late_held
zt_check "then it is released" zt_wait_for 5 late_closed
held=$(zt_since "$started")
zt_check "not before the period (released $held s after it began)" \
  awk -v h="$held" -v r="$release_s" 'BEGIN { exit !(h >= r) }'
zt_wait_for 5 closed_at_least 12 || {
  grep 'TCP session' "$harness_log" >&2
  zt_fail "every session is released"
}
zt_log "ok: every session is released"

zt_harness_stop
zt_pass
