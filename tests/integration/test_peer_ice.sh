#!/usr/bin/env bash
# One peer connection end to end with zark_peer_juice, between network
# namespaces joined by a router namespace ("public" TEST-NET addresses):
#   sig  203.0.113.10   the reference signalling server, under the daemon's
#                       built-in host name, over TLS verified against a test CA
#   turn 203.0.113.20   coturn: STUN and TURN with a user and password from a
#                       file, handed out by the signalling server
#   exit 192.0.2.10     zark_peer_probe as an exit node
#   cli  198.51.100.20  zark_peer_probe as a client
# Round 1: the peers reach each other directly; 1000-byte datagrams cross
# intact both ways, the TURN server carries none of them, and the host routes
# that the calls remove (TURN host, exit node address) are gone. Round 2: the
# router drops everything between the two peers, so only the relay path
# works; the same datagrams cross again, all through the TURN server, this
# time on the encrypted data channel (both probes announce a key; round 1
# speaks the published, plain protocol).
# Usage: test_peer_ice.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"

probe_bin=$ZT_BUILD/bin/zark_peer_probe
server_bin=$ZT_BUILD/bin/velzark_signal
[ -x "$probe_bin" ] || zt_fail "$probe_bin is not built"
[ -x "$server_bin" ] || zt_fail "$server_bin is not built"
for tool in openssl turnserver route timeout ss; do
  command -v "$tool" >/dev/null || zt_fail "$tool is missing"
done

# The probes talk to the daemon's built-in signalling server; its name is
# pointed at the test server inside the peers' namespaces only.
zt_signal_server_name
signal_host=$ZT_SIGNAL_HOST
signal_port=$ZT_SIGNAL_PORT
turn_host=turn.velzark.test

sig_ip=203.0.113.10
turn_ip=203.0.113.20
exit_ip=192.0.2.10
cli_ip=198.51.100.20
count=200
probe_timeout=60   # seconds for one probe's negotiation and data phase

# --- test PKI: a CA trusted by the probes only, and the server's certificate --
zt_test_ca "velzark peer test CA"

# --- namespaces: the peers on links of their own, the servers on a bridge,
# --- all joined by a router ("hub") --------------------------------------------
zt_router_create sig turn exit cli
zt_router_link sig "$sig_ip" 203.0.113.1 br0
zt_router_link turn "$turn_ip" 203.0.113.1 br0
zt_router_link exit "$exit_ip" 192.0.2.1
zt_router_link cli "$cli_ip" 198.51.100.1

zt_hosts_point "$sig_ip $signal_host
$turn_ip $turn_host" exit cli

# --- servers ------------------------------------------------------------------
zt_turn_start turn "$turn_ip"
zt_ns_spawn sig "$ZT_TMP/signal.log" "$server_bin" --listen "$sig_ip:$signal_port" \
  --cert "$ZT_TMP/server.pem" --key "$ZT_TMP/server.key" \
  --stun "$turn_host:3478" --turn "$turn_host:3478" --turn-user "$ZT_TURN_USER" \
  --turn-password-file "$ZT_TURN_PASSWORD_FILE" --country DE --poll-limit 120

dump_logs() {
  local f
  for f in signal turn exit-1 cli-1 exit-2 cli-2; do
    [ -f "$ZT_TMP/$f.log" ] || continue
    echo "--- $f.log ---" >&2
    tail -n 80 "$ZT_TMP/$f.log" >&2
  done
}
ZT_CLEANUP+=('[ "$rc" -eq 0 ] || dump_logs')

zt_wait_for 20 grep -q "Listening on $sig_ip:$signal_port" "$ZT_TMP/signal.log" ||
  zt_fail "signalling server did not come up"

# listening_count_is N: the server has seen the exit node listen N times.
listening_count_is() {
  [ "$(grep -c "Exit node $exit_ip listening in DE" "$ZT_TMP/signal.log")" -eq "$1" ]
}

# run_probes ROUND [--encrypt]: an exit node, then a client once the exit node
# listens; both must finish with a good result line, encrypted when asked.
run_probes() {
  local round=$1 encrypt=${2:-} exit_pid cli_pid exit_rc=0 cli_rc=0
  zt_ns_spawn exit "$ZT_TMP/exit-$round.log" env SSL_CERT_FILE="$ZT_TMP/ca.pem" \
    timeout -k 5 $((probe_timeout + 60)) "$probe_bin" --role exit --count "$count" \
    --timeout "$probe_timeout" $encrypt
  exit_pid=$ZT_PID
  zt_wait_for 30 listening_count_is "$round" ||
    zt_fail "round $round: the exit node did not start listening"
  zt_ns_spawn cli "$ZT_TMP/cli-$round.log" env SSL_CERT_FILE="$ZT_TMP/ca.pem" \
    timeout -k 5 $((probe_timeout + 60)) "$probe_bin" --role client --country DE \
    --local-ip 10.155.7.9 --count "$count" --timeout "$probe_timeout" $encrypt
  cli_pid=$ZT_PID
  wait "$exit_pid" || exit_rc=$?
  wait "$cli_pid" || cli_rc=$?
  zt_expect_eq "$exit_rc" 0 "round $round: exit node probe succeeded"
  zt_expect_eq "$cli_rc" 0 "round $round: client probe succeeded"
  local want="result=ok sent=[0-9]+ received=$count/$count duplicates=[0-9]+ corrupt=0"
  want+=" encrypted=$([ -n "$encrypt" ] && echo yes || echo no)"
  zt_check "round $round: exit node got every datagram intact" \
    grep -qE "^zark_peer_probe: role=exit $want\$" "$ZT_TMP/exit-$round.log"
  zt_check "round $round: client got every datagram intact" \
    grep -qE "^zark_peer_probe: role=client $want\$" "$ZT_TMP/cli-$round.log"
  # The exit node learnt the client's tunnel address through the server.
  zt_check "round $round: exit node saw the client's tunnel address" \
    grep -q "Client 10.155.7.9 (origin $cli_ip) assigned" "$ZT_TMP/exit-$round.log"
}

# Bytes that reached the TURN server's interface so far.
turn_rx_bytes() { ip netns exec "${ZT_NETNS[turn]}" cat /sys/class/net/eth0/statistics/rx_bytes; }

# selected_pair ROUND: the "Selected local candidate" lines of both probes.
selected_pair() { grep -h "Selected local candidate:" "$ZT_TMP/exit-$1.log" "$ZT_TMP/cli-$1.log"; }

# --- round 1: direct ----------------------------------------------------------
# Host routes that the calls must remove: the TURN host on both sides, the
# exit node's address on the client.
ip -n "${ZT_NETNS[exit]}" route add "$turn_ip/32" via 192.0.2.1
ip -n "${ZT_NETNS[cli]}" route add "$turn_ip/32" via 198.51.100.1
ip -n "${ZT_NETNS[cli]}" route add "$exit_ip/32" via 198.51.100.1
turn_rx_0=$(turn_rx_bytes)
run_probes 1
zt_check "round 1: both sides logged the selected pair" \
  test "$(selected_pair 1 | wc -l)" -eq 2
zt_check "round 1: a direct pair was used" bash -c "! grep -q 'typ relay' <<<\"\$1\"" _ \
  "$(selected_pair 1)"
turn_rx_1=$(( $(turn_rx_bytes) - turn_rx_0 ))
zt_log "TURN server received $turn_rx_1 bytes in round 1"
zt_check "round 1: the datagrams did not go through the TURN server" \
  test "$turn_rx_1" -lt $((count * 1000))
no_route() { [ -z "$(ip -n "${ZT_NETNS[$1]}" route show "$2/32")" ]; }
zt_check "exit node removed the TURN host route" zt_wait_for 5 no_route exit "$turn_ip"
zt_check "client removed the TURN host route" zt_wait_for 5 no_route cli "$turn_ip"
zt_check "client removed the exit node's host route" zt_wait_for 5 no_route cli "$exit_ip"
zt_check "TURN password not logged" \
  bash -c "! grep -qF -- '$ZT_TURN_PASSWORD' '$ZT_TMP/exit-1.log' '$ZT_TMP/cli-1.log' '$ZT_TMP/signal.log'"

# --- round 2: only the relay path --------------------------------------------
# The router forwards nothing between the peers' links.
ip -n "$ZT_HUB" rule add from 192.0.2.0/24 to 198.51.100.0/24 blackhole priority 100
ip -n "$ZT_HUB" rule add from 198.51.100.0/24 to 192.0.2.0/24 blackhole priority 101
turn_rx_0=$(turn_rx_bytes)
run_probes 2 --encrypt
turn_rx_2=$(( $(turn_rx_bytes) - turn_rx_0 ))
zt_log "TURN server received $turn_rx_2 bytes in round 2"
zt_check "round 2: both sides logged the selected pair" \
  test "$(selected_pair 2 | wc -l)" -eq 2
zt_check "round 2: the selected pair is relayed" grep -q "typ relay" <(selected_pair 2)
# Every datagram of both sides passed the TURN server at least once.
zt_check "round 2: the datagrams went through the TURN server" \
  test "$turn_rx_2" -ge $((2 * count * 1000))

zt_pass
