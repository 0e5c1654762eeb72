#!/usr/bin/env bash
# The encrypted data channel end to end, in the topology of
# test_client_mode.sh (zt_tunnel_world in lib.sh):
#   - our client with our exit node: both announce a key, so the tunnel is
#     encrypted; the status file, and both daemons' logs, say so; a page comes
#     through, and a capture on the client's uplink finds neither a plain
#     inner IPv4 packet nor HTTP text in the datagrams to the exit node;
#   - a client that speaks only the published protocol (tools/
#     zark_tunnel_client, no key) with our exit node: plain, and still
#     working; the same capture finds the inner packets (which also shows
#     that the check above can see them);
#   - our client with an exit node that announces no key (tools/
#     zark_peer_probe): it connects plain, says so in the status file and
#     warns in its log, and its packets reach the peer as plain IPv4.
#   - "client_start KR encrypted" with that exit node: refused before any
#     route (VELEC_00410, client_error 8), and the client keeps asking until
#     our exit node listens again, then connects encrypted.
# Usage: test_client_crypt.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"
command -v tcpdump >/dev/null || zt_fail "tcpdump is missing (scripts/setup)"
client_bin=$ZT_BUILD/bin/zark_tunnel_client
probe_bin=$ZT_BUILD/bin/zark_peer_probe
[ -x "$client_bin" ] && [ -x "$probe_bin" ] || zt_fail "the peer tools are not built"

zt_tunnel_world
web_ip=$ZT_WEB_IP
exit_ip=$ZT_EXIT_IP
cli_ip=$ZT_CLI_IP
capture_py=$(dirname "$0")/tunnel_capture.py

# capture_start NAME: tcpdump on the client's uplink into $ZT_TMP/NAME.pcap.
capture_start() {
  # Every UDP datagram of the uplink: ICE may settle on a pair of either
  # family, direct or through the TURN relay.
  zt_ns_spawn cli "$ZT_TMP/$1.tcpdump.log" tcpdump -i eth0 -n -U -s 0 -w "$ZT_TMP/$1.pcap" udp
  capture_pid=$ZT_PID
  zt_wait_for 10 grep -q "listening on eth0" "$ZT_TMP/$1.tcpdump.log" ||
    zt_fail "tcpdump did not start"
}
# capture_seen NAME: tunnel_capture.py's line for the capture so far.
capture_seen() {
  python3 "$capture_py" "$ZT_TMP/$1.pcap" "$cli_ip" "$exit_ip" "$web_ip" "$ZT_TURN_IP"
}
# capture_judge NAME [FIELD MIN]: stops the capture; prints its line. With
# FIELD and MIN it first waits (up to 10 s) until the file shows that many:
# on a loaded machine tcpdump writes the last datagrams late, and stopping
# it drops what it has not read yet.
capture_judge() {
  local i
  if [ $# -eq 3 ]; then
    for i in $(seq 1 50); do
      [ "$(field "$2" "$(capture_seen "$1" 2>/dev/null)")" -ge "$3" ] 2>/dev/null && break
      sleep 0.2
    done
  fi
  sleep 0.5  # the last datagrams reach the file (-U writes each packet)
  kill -TERM "$capture_pid"
  zt_wait_for 5 sh -c "! kill -0 $capture_pid 2>/dev/null" || true
  capture_seen "$1"
}
# probe_listen LOG LIMIT: a probe of the published protocol (no key) listens
# as the exit node in KR for one client, for at most LIMIT seconds.
probe_listen() {
  zt_ns_spawn exit "$ZT_TMP/$1" timeout -k 5 $(($2 + 20)) "$probe_bin" --role exit --count 1 \
    --timeout "$2"
  probe_pid=$ZT_PID
  ZT_CLEANUP+=('kill -TERM "$probe_pid" 2>/dev/null')
  zt_wait_for 20 zt_exit_listening || zt_fail "the probe ($1) does not listen"
}
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }

# ==== our client, our exit node: encrypted ======================================
capture_start both
zt_start_client KR
zt_check "client_encrypted true" zt_status_is cli client_encrypted true
zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "a page through the encrypted tunnel"
zt_web_big_file "$ZT_TMP/big.expected"
zt_curl cli -o "$ZT_TMP/big.got" "http://$web_ip:8080/big" || zt_fail "no 2 MiB page"
zt_check "2 MiB page through the encrypted tunnel intact" \
  cmp -s "$ZT_TMP/big.expected" "$ZT_TMP/big.got"
seen=$(capture_judge both large 100)
zt_log "encrypted capture: $seen"
zt_check "the capture holds the tunnel's data" test "$(field large "$seen")" -ge 100
zt_expect_eq "$(field plain_ipv4 "$seen")/$(field http_text "$seen")" "0/0" \
  "no plain inner IPv4 packet, no HTTP text on the uplink"
zt_wait_log cli "The tunnel is encrypted \\(X25519, AES-256-GCM\\)\\." 1
zt_wait_log exit "The tunnel is encrypted \\(X25519, AES-256-GCM\\)\\." 1
zt_check "no warning of a plain tunnel" \
  sh -c "! grep -q VELEC_00400 '$(zt_var cli)/velzark_stdout.txt'"
zt_stop_client "client_stop"
zt_check "client_encrypted false once stopped" zt_status_is cli client_encrypted false

# ==== a plain client, our exit node ===============================================
tunnel_ip=10.155.7.9
zt_wait_for 20 zt_exit_listening || zt_fail "the exit node does not listen"
capture_start plain_client
zt_ns_spawn cli "$ZT_TMP/client.log" timeout -k 5 60 "$client_bin" --tun zt0 \
  --local-ip "$tunnel_ip" --country KR --timeout 50
client_pid=$ZT_PID
ZT_CLEANUP+=('kill -TERM "$client_pid" 2>/dev/null')
zt_wait_for 10 grep -q '^tun zt0$' "$ZT_TMP/client.log" || zt_fail "client has no TUN device"
zt_wait_for 40 grep -q '^connected$' "$ZT_TMP/client.log" || zt_fail "plain client did not connect"
zt_client_tun_up "$tunnel_ip" "$web_ip"
zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "a page through the plain tunnel"
seen=$(capture_judge plain_client http_text 1)
zt_log "plain capture: $seen"
zt_check "the plain client's inner packets are visible" test "$(field plain_ipv4 "$seen")" -ge 2
zt_check "so is its HTTP text" test "$(field http_text "$seen")" -ge 1
zt_wait_log exit "The tunnel to client $(zt_re "$tunnel_ip") is not encrypted: the peer announced no key\\." 1
kill -TERM "$client_pid"
zt_wait_for 10 grep -q 'zark_tunnel_client: result=connected .* encrypted=no$' "$ZT_TMP/client.log" ||
  zt_fail "the plain client's summary"
zt_ns_exec cli ip link del zt0 2>/dev/null || true

# ==== our client, an exit node without a key ========================================
# The exit daemon goes; a probe of the published protocol listens in KR.
zt_daemon_kill "$ZT_EXIT_PID"
zt_wait_for 10 zt_exit_not_listening || zt_fail "the killed exit node still listens"
probe_listen probe.log 40
zt_start_client KR
zt_check "client_encrypted false with a plain exit node" zt_status_is cli client_encrypted false
zt_wait_log cli "VELEC_00400: The tunnel is not encrypted: the peer announced no key\\." 1
# A ping into the tunnel reaches the probe as the plain IPv4 packet it is
# (the probe reports every datagram of the wrong kind with its first byte).
zt_ns_exec cli ping -c 2 -W 1 "$web_ip" >/dev/null 2>&1 || true
zt_wait_for 10 grep -qE 'Bad datagram: [0-9]+ bytes, kind 69$' "$ZT_TMP/probe.log" ||
  zt_fail "the client's packets did not reach the plain exit node as IPv4"
zt_stop_client "client_stop with the plain exit node"

# ==== encryption required: the plain exit node refused, ours taken ===============
# The probe listens again; a client that requires encryption refuses it
# before gathering (no ICE, no route) and keeps asking; once our exit node
# listens in its place, the next attempt connects encrypted.
kill -TERM "$probe_pid" 2>/dev/null || true
zt_wait_for 10 sh -c "! kill -0 $probe_pid 2>/dev/null" || zt_fail "the first probe does not end"
zt_wait_for 10 zt_exit_not_listening || zt_fail "the ended probe still listens"
probe_listen probe2.log 30
t0=$(zt_now)
zt_ctl cli 1 "client_start KR encrypted" || zt_fail "zark_ctl client_start KR encrypted"
zt_wait_log cli "Starting the client mode \\(an encrypted tunnel is required\\)\\." 5
zt_wait_log cli "VELEC_00410: The exit node does not encrypt; encryption is required, so it is refused\\." 15
zt_check "client_error 8 (not encrypted)" zt_wait_for 5 zt_status_is cli client_error 8
zt_check "still in client mode, looking on" zt_status_is cli client_running true
zt_check "not connected" zt_status_is cli client_connected false
zt_check "no tunnel route while refused" zt_tunnel_routes_gone
zt_check "no host route to the refused exit node" zt_no_route_to "$ZT_EXIT_IP"
kill -TERM "$probe_pid" 2>/dev/null || true
zt_wait_for 10 zt_exit_not_listening || zt_fail "the killed probe still listens"
zt_daemon_start exit -r
ZT_EXIT_PID=$ZT_PID
zt_await_client "$t0"
zt_check "client_encrypted true through our exit node" zt_status_is cli client_encrypted true
zt_check "client_error cleared by the connection" zt_status_is cli client_error 0
zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "a page through the required encrypted tunnel"
zt_stop_client "client_stop after a required encryption"

zt_expect_clean_logs exit cli
zt_check "no sanitizer report from the tools" \
  sh -c "! grep -qE 'Sanitizer|runtime error:' '$ZT_TMP/client.log' '$ZT_TMP/probe.log' \
    '$ZT_TMP/probe2.log'"
zt_pass
